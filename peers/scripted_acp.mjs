// The host's scripted ACP agent (`zarnet-agent-host scripted-acp`) driven by a client
// built on the official ACP TypeScript SDK, over the child's standard input and
// output. The SDK parses every update and permission request the agent sends with
// the protocol's schemas before a handler sees it; the answers are checked here. For
// its tools the agent starts the MCP server of mcp_tools.mjs, built on the official
// MCP SDK, which records what it received.
//
//   node scripted_acp.mjs path/to/zarnet-agent-host
import * as acp from "@agentclientprotocol/sdk";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";

const host = process.argv[2];
const here = dirname(fileURLToPath(import.meta.url));
const limit = setTimeout(() => {
  console.error("scripted_acp: timed out");
  process.exit(1);
}, 60_000);

const variables = ["ZARNET_SERVER", "ZARNET_COMMUNITY", "ZARNET_ACTOR", "ZARNET_KEY_ID", "ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN"];

// The agent as a child with the given variables over ours (none of the session's
// variables unless given), and its exit status.
function start(env = {}) {
  const base = { ...process.env };
  for (const name of [...variables, "ZARNET_SESSION_TOKEN", "ZARNET_KEY_SECRET"]) delete base[name];
  const child = spawn(host, ["scripted-acp"], { stdio: ["pipe", "pipe", process.env.PEER_DEBUG ? "inherit" : "pipe"], env: { ...base, ...env } });
  let errors = "";
  child.stderr?.on("data", (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on("close", (code) => resolve({ code, errors })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  return { child, stream, exited };
}

// A client app that keeps every update and permission request; `answer` decides each
// permission request.
function recorder(answer) {
  const seen = { updates: [], permissions: [] };
  const app = acp
    .client({ name: "zarnet-peer-client" })
    .onNotification(acp.methods.client.session.update, ({ params }) => {
      seen.updates.push(params);
    })
    .onRequest(acp.methods.client.session.requestPermission, (context) => {
      seen.permissions.push({ id: context.requestId, params: context.params });
      return answer(context);
    });
  return { app, seen };
}

const initializeParams = {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  clientInfo: { name: "zarnet-peer-client", version: "0.0.0" },
};

function promptOf(...texts) {
  return { sessionId: "scripted-session", prompt: texts.map((text) => ({ type: "text", text })) };
}

function directive(value) {
  return `Please do this.\nACP-DIRECTIVE: ${JSON.stringify(value)}\nThanks.`;
}

// What the updates of one turn show, in order: "plan:STATUS", "say:TEXT",
// "call:ID:KIND:TITLE" and "done:ID:STATUS:TEXT".
function shown(updates) {
  return updates.map(({ sessionId, update }) => {
    assert.equal(sessionId, "scripted-session");
    switch (update.sessionUpdate) {
      case "plan":
        assert.equal(update.entries.length, 1);
        assert.equal(update.entries[0].content, "Follow the scripted directive");
        assert.equal(update.entries[0].priority, "high");
        return `plan:${update.entries[0].status}`;
      case "agent_message_chunk":
        return `say:${update.content.text}`;
      case "tool_call":
        assert.equal(update.status, "in_progress");
        return `call:${update.toolCallId}:${update.kind}:${update.title}`;
      case "tool_call_update":
        return `done:${update.toolCallId}:${update.status}:${update.content[0].content.text}`;
      default:
        return `other:${update.sessionUpdate}`;
    }
  });
}

async function turn(cx, seen, prompt) {
  seen.updates.length = 0;
  const answer = await cx.request(acp.methods.agent.session.prompt, prompt);
  return { stopReason: answer.stopReason, updates: shown(seen.updates) };
}

const allowOnce = () => ({ outcome: { outcome: "selected", optionId: "allow-once" } });

// A process without an MCP server: the answers, the directive's reading, the
// permission counter and its answers.
async function withoutTools() {
  const answers = [
    allowOnce,
    () => ({ outcome: { outcome: "selected", optionId: "allow-always" } }),
    () => ({ outcome: { outcome: "selected", optionId: "reject-once" } }),
    () => ({ outcome: { outcome: "cancelled" } }),
  ];
  let asked = 0;
  let cancelNext = null;
  const { app, seen } = recorder(async (context) => {
    if (cancelNext) {
      const cancel = cancelNext;
      cancelNext = null;
      await cancel(context);
      return { outcome: { outcome: "cancelled" } };
    }
    return answers[asked++]();
  });
  const agent = start();
  await app.connectWith(agent.stream, async (cx) => {
    const init = await cx.request(acp.methods.agent.initialize, initializeParams);
    assert.deepEqual(init, {
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: false,
        promptCapabilities: { image: false, audio: false, embeddedContext: false },
        mcpCapabilities: { http: false, sse: false },
        sessionCapabilities: { systemPrompt: {} },
      },
      agentInfo: { name: "zarnet-scripted-acp", version: "0.0.0" },
      authMethods: [],
    });
    const opened = await cx.request(acp.methods.agent.session.new, { cwd: here, mcpServers: [] });
    assert.deepEqual(opened, { sessionId: "scripted-session" });

    const plain = ["plan:in_progress", "say:Done from ACP.", "plan:completed"];
    const cases = [
      ["no directive", promptOf("Hello there."), plain],
      ["say nothing", promptOf(directive({ say: "" })), ["plan:in_progress", "plan:completed"]],
      ["say", promptOf(directive({ say: "Bye." })), ["plan:in_progress", "say:Bye.", "plan:completed"]],
      ["text after the JSON", promptOf('ACP-DIRECTIVE: {"say":"no"} and more'), plain],
      ["a second marker", promptOf('ACP-DIRECTIVE: {"say":\nACP-DIRECTIVE: {"say":"no"}'), plain],
      ["in the second element", promptOf("Hello.", directive({ say: "no" })), plain],
      ["not an object", promptOf("ACP-DIRECTIVE: [1, 2]"), plain],
      ["checkEnv as text", promptOf(directive({ checkEnv: "true" })), plain],
      [
        "checkEnv with nothing set",
        promptOf(directive({ checkEnv: true, say: "" })),
        ["plan:in_progress", `say:Missing CLI environment: ${variables.join(", ")}`, "plan:completed"],
      ],
      [
        "calls without an MCP server",
        promptOf(directive({ calls: [{ name: "recall", arguments: { query: "x" } }, { arguments: {} }] })),
        [
          "plan:in_progress",
          "call:call-0:read:Call recall",
          "done:call-0:failed:no MCP server",
          "call:call-1:other:Call ",
          "done:call-1:failed:no MCP server",
          "say:Done from ACP.",
          "plan:completed",
        ],
      ],
    ];
    for (const [name, prompt, updates] of cases) {
      const done = await turn(cx, seen, prompt);
      assert.deepEqual(done, { stopReason: "end_turn", updates }, name);
    }

    const ask = directive({ permission: { title: "rm -rf build", kind: "delete", rawInput: { path: "build" } }, say: "" });
    const permissions = [
      ["allow-once", "The command was allowed."],
      ["allow-always", "The command was allowed."],
      ["reject-once", "The command was refused."],
      ["cancelled", "The command was refused."],
    ];
    for (const [name, said] of permissions) {
      const done = await turn(cx, seen, promptOf(ask));
      assert.deepEqual(done, { stopReason: "end_turn", updates: ["plan:in_progress", `say:${said}`, "plan:completed"] }, name);
    }
    assert.deepEqual(
      seen.permissions.map((p) => p.id),
      [1001, 1002, 1003, 1004],
    );
    assert.deepEqual(seen.permissions[0].params, {
      sessionId: "scripted-session",
      toolCall: { toolCallId: "permission-1", title: "rm -rf build", kind: "delete", rawInput: { path: "build" } },
      options: [
        { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
        { optionId: "reject-once", name: "Reject", kind: "reject_once" },
      ],
    });

    // A bare permission object gets the default title and kind.
    seen.permissions.length = 0;
    asked = 0;
    await turn(cx, seen, promptOf(directive({ permission: {} })));
    assert.equal(seen.permissions[0].params.toolCall.title, "a sensitive action");
    assert.equal(seen.permissions[0].params.toolCall.kind, "execute");

    // A cancel during the wait ends the turn: no calls, no closing message.
    cancelNext = () => cx.notify(acp.methods.agent.session.cancel, { sessionId: "scripted-session" });
    const cancelled = await turn(cx, seen, promptOf(directive({ permission: {}, calls: [{ name: "recall" }] })));
    assert.deepEqual(cancelled, { stopReason: "cancelled", updates: ["plan:in_progress"] });

    // A cancel outside a permission wait, and requests without an id, do nothing:
    // the next answer is the one to an unknown method.
    seen.updates.length = 0;
    await cx.notify(acp.methods.agent.session.cancel, { sessionId: "scripted-session" });
    await cx.notify("initialize", initializeParams);
    await cx.notify("session/prompt", promptOf("Hello there."));
    await assert.rejects(cx.request("zarnet/nothing", {}), (error) => {
      assert.equal(error.code, -32601);
      assert.equal(error.message, "no such method");
      return true;
    });
    assert.deepEqual(seen.updates, []);
  });
  agent.child.stdin.end();
  const { code } = await agent.exited;
  assert.equal(code, 0);
}

// The end of standard input during the permission wait answers the prompt as
// cancelled.
async function endDuringPermission() {
  const agent = start();
  const { app, seen } = recorder(() => {
    agent.child.stdin.end();
    return new Promise(() => {});
  });
  await app.connectWith(agent.stream, async (cx) => {
    await cx.request(acp.methods.agent.initialize, initializeParams);
    const done = await turn(cx, seen, promptOf(directive({ permission: { title: "x" } })));
    assert.deepEqual(done, { stopReason: "cancelled", updates: ["plan:in_progress"] });
  });
  const { code } = await agent.exited;
  assert.equal(code, 0);
}

// With the MCP server of mcp_tools.mjs: the handshake, the tool list, the calls and
// what the MCP SDK saw of them; the variables the agent checks.
async function withTools() {
  const folder = mkdtempSync(join(tmpdir(), "zarnet-scripted-"));
  const record = join(folder, "mcp.jsonl");
  try {
    const env = Object.fromEntries(variables.map((name) => [name, `${name}-value`]));
    env.ZARNET_COMMUNITY = "";
    const agent = start(env);
    const { app, seen } = recorder(allowOnce);
    await app.connectWith(agent.stream, async (cx) => {
      await cx.request(acp.methods.agent.initialize, initializeParams);
      const server = {
        name: "tools",
        command: process.execPath,
        args: [join(here, "mcp_tools.mjs"), record],
        env: [{ name: "PEER_MARK", value: "from-the-entry" }],
      };
      await cx.request(acp.methods.agent.session.new, { cwd: here, mcpServers: [server] });
      const calls = [
        { name: "echo", arguments: { text: "hi" } },
        { name: "broken", arguments: {} },
        { name: "web_fetch" },
      ];
      const first = await turn(cx, seen, promptOf(directive({ calls, checkEnv: true, say: "All done." })));
      assert.deepEqual(first, {
        stopReason: "end_turn",
        updates: [
          "plan:in_progress",
          "call:call-0:other:Call echo",
          "done:call-0:completed:hi from-the-entry",
          "call:call-1:other:Call broken",
          "done:call-1:failed:it broke",
          "call:call-2:search:Call web_fetch",
          "done:call-2:failed:no such tool: web_fetch",
          "say:Missing CLI environment: ZARNET_COMMUNITY",
          "say:All done.",
          "plan:completed",
        ],
      });
      // The client stays for later prompts: no second handshake.
      const second = await turn(cx, seen, promptOf(directive({ calls: [{ name: "echo", arguments: { text: "again" } }] })));
      assert.equal(second.updates[2], "done:call-0:completed:again from-the-entry");
    });
    agent.child.stdin.end();
    assert.equal((await agent.exited).code, 0);

    const received = readFileSync(record, "utf8").trim().split("\n").map((line) => JSON.parse(line));
    assert.deepEqual(
      received.map((m) => m.method),
      ["initialize", "notifications/initialized", "tools/list", "tools/call", "tools/call", "tools/call", "tools/call"],
    );
    assert.deepEqual(received[0].params, {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "zarnet-scripted-acp", version: "0" },
    });
    assert.deepEqual(
      received.map((m) => m.id),
      [1, undefined, 2, 3, 4, 5, 6],
    );
    assert.deepEqual(received[3].params, { name: "echo", arguments: { text: "hi" } });
    assert.deepEqual(received[5].params, { name: "web_fetch", arguments: {} });

    // With every variable set, checkEnv says nothing.
    env.ZARNET_COMMUNITY = "zarnet";
    const quiet = start(env);
    const again = recorder(allowOnce);
    await again.app.connectWith(quiet.stream, async (cx) => {
      const done = await turn(cx, again.seen, promptOf(directive({ checkEnv: true, say: "" })));
      assert.deepEqual(done.updates, ["plan:in_progress", "plan:completed"]);
    });
    quiet.child.stdin.end();
    assert.equal((await quiet.exited).code, 0);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// An MCP server entry without a command ends the mode at the first prompt.
async function noCommand() {
  const agent = start();
  const { app, seen } = recorder(allowOnce);
  let refused = false;
  // The connection's end also ends connectWith with its error.
  await app
    .connectWith(agent.stream, async (cx) => {
      await cx.request(acp.methods.agent.session.new, { cwd: here, mcpServers: [{ name: "tools", args: [], env: [] }] });
      await assert.rejects(cx.request(acp.methods.agent.session.prompt, promptOf("Hello.")));
      refused = true;
    })
    .catch(() => {});
  assert.ok(refused);
  const { code, errors } = await agent.exited;
  assert.equal(code, 1);
  assert.match(errors, /the MCP server has no command/);
  assert.deepEqual(shown(seen.updates), ["plan:in_progress"]);
}

await withoutTools();
await endDuringPermission();
await withTools();
await noCommand();
clearTimeout(limit);
console.log("scripted_acp: all checks passed");
