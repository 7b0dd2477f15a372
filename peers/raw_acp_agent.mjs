// An ACP agent without the SDK, for the answers that the SDK would never send: it
// writes its pid to the record file, then answers `initialize` and `session/new` as
// its mode says, and keeps reading until its input ends.
//
//   node raw_acp_agent.mjs RECORD MODE
//   MODE: version-1.0 | version-text | version-2 | silent | numeric-session | exit
//         | burst | late-cancel
//
// In mode burst every prompt is answered in one write: a tool call, a plan, the tool
// call's update, the chunks "0 " to "39 " and the answer. In mode late-cancel the
// first prompt sends "Early. " and waits for session/cancel; then it sends "Stale."
// and, a moment later, its cancelled answer; every later prompt, once that is done,
// answers "Fresh.".
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [record, mode] = process.argv.slice(2);
appendFileSync(record, JSON.stringify({ pid: process.pid }) + "\n");
if (mode === "exit") process.exit(0);

const versions = { "version-1.0": "1.0", "version-text": '"1"', "version-2": "2" };
const write = (text) => process.stdout.write(text + "\n");
const update = (sessionId, body) =>
  JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update: body } });
const chunk = (sessionId, text) =>
  update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
const answer = (id, stopReason) => JSON.stringify({ jsonrpc: "2.0", id, result: { stopReason } });
const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let prompts = 0;
let cancelled = null;  // resolves the first prompt's wait in mode late-cancel
let first = null;      // the first prompt's end: a later prompt starts after it, as in a real agent
for await (const line of createInterface({ input: process.stdin })) {
  const message = JSON.parse(line);
  if (message.method === "initialize" && mode !== "silent") {
    // Written by hand: JSON.stringify would turn 1.0 into 1.
    write(`{"jsonrpc":"2.0","id":${message.id},"result":{"protocolVersion":${versions[mode] ?? "1"}}}`);
  } else if (message.method === "session/new") {
    write(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: { sessionId: 7 } }));
  } else if (message.method === "session/prompt" && mode === "burst") {
    const s = message.params.sessionId;
    const lines = [
      update(s, { sessionUpdate: "tool_call", toolCallId: "c1", title: "Look", status: "in_progress" }),
      update(s, { sessionUpdate: "plan", entries: [{ content: "Answer", status: "in_progress" }] }),
      update(s, { sessionUpdate: "tool_call_update", toolCallId: "c1", status: "completed" }),
    ];
    for (let i = 0; i < 40; ++i) lines.push(chunk(s, `${i} `));
    lines.push(answer(message.id, "end_turn"));
    process.stdout.write(lines.join("\n") + "\n");
  } else if (message.method === "session/prompt" && mode === "late-cancel") {
    const s = message.params.sessionId;
    if (++prompts === 1) {
      write(chunk(s, "Early. "));
      first = new Promise((resolve) => (cancelled = resolve)).then(async () => {
        await later(100);
        write(chunk(s, "Stale."));
        await later(100);
        write(answer(message.id, "cancelled"));
      });
    } else {
      first.then(() => {
        write(chunk(s, "Fresh."));
        write(answer(message.id, "end_turn"));
      });
    }
  } else if (message.method === "session/cancel") {
    cancelled?.();
  }
}
