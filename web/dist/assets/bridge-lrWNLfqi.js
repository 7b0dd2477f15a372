// The page's client of the desktop program's command bridge.
//
//   import { present, invoke, listen } from "./bridge.js";
//   const name = await invoke("computer_name");
//   const stop = await listen("open-link", (event) => route(event.payload));
//
// The program answers over the web view's message channel; a call resolves with the
// command's JSON answer or rejects with the plain text of its failure. Outside the
// desktop program `present` is false and every call rejects.

const channel = globalThis.webkit?.messageHandlers?.zarnet;

export const present = channel !== undefined;

export async function invoke(cmd, args = {}) {
  if (!present) throw "the desktop program's bridge is not here";
  let answer;
  try {
    answer = await channel.postMessage(JSON.stringify({ cmd, args }));
  } catch (failure) {
    throw failure instanceof Error ? failure.message : String(failure);
  }
  return JSON.parse(answer);
}

const handlers = new Map();
let nextHandler = 1;

if (present) {
  addEventListener("zarnet:event", (event) => {
    const message = JSON.parse(event.detail);
    handlers.get(message.handler)?.({ event: message.event, id: message.id, payload: message.payload });
  });
}

// Calls `handler` with every event of that name; resolves to a function that stops it.
export async function listen(event, handler) {
  const key = nextHandler++;
  handlers.set(key, handler);
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: key });
  return async () => {
    handlers.delete(key);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function emit(event, payload) {
  await invoke("plugin:event|emit", { event, payload });
}
