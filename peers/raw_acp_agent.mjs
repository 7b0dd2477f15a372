// An ACP agent without the SDK, for the answers that the SDK would never send: it
// writes its pid to the record file, then answers `initialize` and `session/new` as
// its mode says, and keeps reading until its input ends.
//
//   node raw_acp_agent.mjs RECORD MODE
//   MODE: version-1.0 | version-text | version-2 | silent | numeric-session | exit
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [record, mode] = process.argv.slice(2);
appendFileSync(record, JSON.stringify({ pid: process.pid }) + "\n");
if (mode === "exit") process.exit(0);

const versions = { "version-1.0": "1.0", "version-text": '"1"', "version-2": "2" };
const write = (text) => process.stdout.write(text + "\n");
for await (const line of createInterface({ input: process.stdin })) {
  const message = JSON.parse(line);
  if (message.method === "initialize" && mode !== "silent") {
    // Written by hand: JSON.stringify would turn 1.0 into 1.
    write(`{"jsonrpc":"2.0","id":${message.id},"result":{"protocolVersion":${versions[mode] ?? "1"}}}`);
  } else if (message.method === "session/new") {
    write(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: { sessionId: 7 } }));
  }
}
