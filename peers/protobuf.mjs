// protobufjs, an implementation of protobuf that shares no code with libprotobuf, loads
// the same .proto files and checks both directions field for field:
//   1. it decodes every fixture that our code encoded, sees the fields our decoder
//      reads back, and re-encodes the very same bytes;
//   2. our decoder reads every fixture that protobufjs encoded as protobufjs reads it,
//      and refuses what protobufjs writes but the encoding rules forbid.
//
// usage: node protobuf.mjs <protobuf_fixtures program> <proto folder>

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import path from "node:path";

import protobuf from "protobufjs";

const [tool, protoRoot] = process.argv.slice(2);
if (!tool || !protoRoot) {
  console.error("usage: node protobuf.mjs <protobuf_fixtures program> <proto folder>");
  process.exit(2);
}

function protoFiles(folder) {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && entry.name.endsWith(".proto"))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

const root = new protobuf.Root();
// Imports are written from the proto folder, as protoc is given it.
root.resolvePath = (origin, target) => (path.isAbsolute(target) ? target : path.join(protoRoot, target));
root.loadSync(protoFiles(path.join(protoRoot, "zarnet")), { keepCase: true });
root.resolveAll();

// The same view as libprotobuf's JSON mapping with field names kept and enumerations as
// numbers: 64-bit integers as decimal strings, bytes in base64, defaults left out.
const view = { longs: String, enums: Number, bytes: String, defaults: false, arrays: false, objects: false };

function read(type, bytes) {
  return type.toObject(type.decode(bytes), view);
}

// 1. Our bytes, read by protobufjs.
const ours = execFileSync(tool, ["write"], { encoding: "utf8" })
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => JSON.parse(line));
assert.ok(ours.length > 0, "the fixture program wrote no fixtures");
const typesSeen = new Set();
for (const fixture of ours) {
  const type = root.lookupType(fixture.type);
  typesSeen.add(fixture.type.split(".").slice(0, 3).join("."));
  const bytes = Buffer.from(fixture.hex, "hex");
  assert.deepStrictEqual(read(type, bytes), fixture.json, `${fixture.name}: protobufjs reads other fields`);
  const again = Buffer.from(type.encode(type.decode(bytes)).finish()).toString("hex");
  assert.equal(again, fixture.hex, `${fixture.name}: protobufjs encodes other bytes`);
}
for (const area of ["chat", "agent", "identity", "personal", "moderation", "community", "event", "api"]) {
  assert.ok(typesSeen.has(`zarnet.${area}.v1`), `no fixture of zarnet.${area}.v1`);
}
console.log(`protobufjs read ${ours.length} fixtures of ours`);

// 2. protobufjs's bytes, read by our decoder.
const long = (text, unsigned = false) => protobuf.util.Long.fromString(text, unsigned);
const signedEvent = { header: Buffer.from("0801", "hex"), signature: Buffer.alloc(64, 1), body: Buffer.from("b") };
const theirs = [
  {
    name: "chat_message",
    type: "zarnet.chat.v1.Message",
    value: {
      text: "naïve café ✓ 🦊",
      mentions: ["did:z:a", "did:z:b"],
      mention_here: true,
      forward: { channel: "c", author: "did:z:a", text: "t", received_at_ms: long("-1700000000000"), files: [{}] },
      poll: { options: ["a", "b", "c"], anonymous: true },
      files: [{ hash: Buffer.alloc(32, 0xab), name: "x.pdf", size: long("18446744073709551615", true), width: 4294967295, height: 1 }],
      mention_groups: ["g"],
      mention_agents: true,
    },
  },
  { name: "chat_vote", type: "zarnet.chat.v1.Vote", value: { options: [0, 127, 128, 16384] } },
  { name: "chat_poll_close", type: "zarnet.chat.v1.PollClose", value: {} },
  {
    name: "agent_session_stopped_negative_reason",
    type: "zarnet.agent.v1.SessionStopped",
    value: { session: "s", reason: -2 },
  },
  {
    name: "agent_activity",
    type: "zarnet.agent.v1.Activity",
    value: { session: "s", kind: 2, title: "read_thread", status: 4, summary: "failed: no", usage: {} },
  },
  {
    name: "identity_profile",
    type: "zarnet.identity.v1.Profile",
    value: { display_name: "Ann", avatar: { name: "a.png" }, fields: [{ field: "f", value: "v" }], creature: { eyes: 5, accessory: 77 } },
  },
  {
    name: "server_frame_event",
    type: "zarnet.api.v1.ServerFrame",
    value: { event: { sub_id: 4294967295, seq: long("9007199254740993", true), event: signedEvent, received_at_ms: long("-1") } },
  },
  {
    name: "server_frame_error",
    type: "zarnet.api.v1.ServerFrame",
    value: { error: { code: 6, message: "slow down", retry_after_ms: long("1500", true), sub_id: 3 } },
  },
  {
    name: "client_frame_subscribe",
    type: "zarnet.api.v1.ClientFrame",
    value: { subscribe: { sub_id: 1, scopes: ["ch-1", "personal"], types: ["zarnet.chat.v1.Message"], from_seq: long("42", true) } },
  },
  { name: "client_frame_set_presence", type: "zarnet.api.v1.ClientFrame", value: { set_presence: {} } },
  {
    name: "api_thread_response",
    type: "zarnet.api.v1.ThreadResponse",
    value: {
      root: { event: { seq: long("1", true), event: signedEvent }, reply_count: 2, poll: { counts: [1, 2], voters: 3, closed: true } },
      replies: [{ deleted: true }, { latest_edit: { event: signedEvent }, removed_previews: ["https://x.example"] }],
      more: true,
      as_of_seq: long("7", true),
    },
  },
  {
    name: "api_session_launch",
    type: "zarnet.api.v1.SessionLaunch",
    value: {
      server: "http://s",
      assignment: {
        session: "s-9",
        model: { api: 2, base_url: "http://r/t", model: "m", input_price: 1.5, output_price: 1e-9, vision: true },
        persona: { tone: 1, chattiness: 3, emoji: true, signature: "–" },
        limits: { cpu_millis: 250, pids: 64 },
        git_remotes: ["origin", "fork"],
        checkpoint: { work: ["w"], seen: long("18446744073709551615", true), working: true },
        harness: 7,
      },
      started: { session_token: "t", key_id: "k", expires_at_ms: long("1") },
      key_secret: Buffer.alloc(32, 0x42),
      idle_secs: 300,
      acp_args: ["a", "b"],
    },
  },
  {
    name: "api_error_response",
    type: "zarnet.api.v1.ErrorResponse",
    value: { code: 3, message: "blocked", blocking_scopes: ["ch-2", "ch-3"] },
  },
  {
    name: "api_agent_push",
    type: "zarnet.api.v1.AgentPush",
    value: { id: "p", sources: [{ channel: "c", restricted: true }], approvers: ["did:z:a"], state: 3, created_at_ms: long("-9") },
  },
];

const requests = theirs.map((fixture) => {
  const type = root.lookupType(fixture.type);
  const bytes = Buffer.from(type.encode(type.fromObject(fixture.value)).finish());
  return { fixture, type, bytes };
});
// protobufjs writes a lone UTF-16 surrogate as the bytes ED A0 80, which are not UTF-8.
const loneSurrogate = Buffer.from(root.lookupType("zarnet.chat.v1.Poll").encode({ options: ["ok", "\ud800"] }).finish());
const refusals = [
  {
    name: "poll_option_with_lone_surrogate",
    type: "zarnet.chat.v1.Message",
    bytes: Buffer.concat([Buffer.from([0x3a, loneSurrogate.length]), loneSurrogate]),
    error: "Poll.options inside Message.poll: a string is not UTF-8",
  },
];

const input = [...requests.map(({ fixture, bytes }) => ({ type: fixture.type, hex: bytes.toString("hex") })),
  ...refusals.map(({ type, bytes }) => ({ type, hex: bytes.toString("hex") }))]
  .map((line) => JSON.stringify(line))
  .join("\n");
const answers = execFileSync(tool, ["read"], { input, encoding: "utf8" })
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => JSON.parse(line));
assert.equal(answers.length, requests.length + refusals.length, "the fixture program answered another number of lines");

requests.forEach(({ fixture, type, bytes }, i) => {
  const answer = answers[i];
  assert.equal(answer.error, undefined, `${fixture.name}: our decoder refused protobufjs's bytes: ${answer.error}`);
  assert.deepStrictEqual(answer.json, read(type, bytes), `${fixture.name}: our decoder reads other fields`);
});
refusals.forEach((refusal, i) => {
  assert.equal(answers[requests.length + i].error, refusal.error, `${refusal.name}: not refused as it should be`);
});
console.log(`our decoder read ${requests.length} fixtures of protobufjs and refused ${refusals.length}`);
