// The test page: records what the policy blocks and lets the tests call the bridge.
import * as bridge from "/assets/bridge.js";

const violations = [];
addEventListener("securitypolicyviolation", (e) => {
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
});

const events = [];

window.fixture = {
  violations,
  events,
  async call(cmd, args) {
    try {
      return { ok: await bridge.invoke(cmd, args) };
    } catch (failure) {
      return { err: failure, type: typeof failure };
    }
  },
  async listen(name) {
    await bridge.listen(name, (event) => events.push(event));
  },
  ready: false,
};

async function start() {
  window.fixture.chunk = (await import("/assets/chunk.js")).chunk;
  await document.fonts.load("16px Fixture");
  window.fixture.font = document.fonts.check("16px Fixture");
  window.fixture.background = getComputedStyle(document.body).backgroundColor;
  window.fixture.nonce = document.querySelector("style").nonce;

  try {
    eval("window.evalRan = true");
  } catch (failure) {
    window.fixture.evalError = String(failure);
  }
  const injected = document.createElement("script");
  injected.textContent = "window.inlineRan = true";
  document.head.append(injected);
  // Violation reports are queued as tasks: let them arrive.
  await new Promise((resolve) => setTimeout(resolve, 50));
  window.fixture.ready = true;
}

start().catch((failure) => { window.fixture.failure = String(failure); });
