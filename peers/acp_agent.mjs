// An ACP agent built on the official TypeScript SDK, over its standard input and
// output, for the host's ACP client to drive.
//
// What it does on a prompt:
// - a prompt whose text is "fail" is refused with an error answer;
// - a prompt whose text is a JSON object {"permission": PARAMS} asks the client for
//   permission with those params (sessionId added) through the SDK's own request
//   call, checks the answer with the SDK's schema of a permission answer and reports
//   it as an agent_message_chunk "outcome OUTCOME_JSON"; {"request": {"method",
//   "params"}} sends any request and reports "result JSON" or "error CODE MESSAGE";
// - with ZARNET_PEER_TURNS set (a JSON array), each prompt plays the next turn of it:
//   {"fail": message, "chunks": [texts], "tool": {"name", "arguments"}, "hang": true,
//    "stopReason": text or null (left out of the answer)}
//   in that order: an error answer with that message, reply chunks, one call of a tool of the session's MCP server (as
//   session/new named it; the tool's result is sent as a chunk "tool: TEXT"), a wait
//   until the turn is cancelled, the answer;
// - otherwise it sends one chunk, asks for permission to write a file and answers with
//   the option the client chose.
// With ZARNET_PEER_LOG set, every prompt's text and every session/cancel is appended
// there as a JSON line.
import * as acp from "@agentclientprotocol/sdk";
import { zRequestPermissionResponse } from "./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const turns = process.env.ZARNET_PEER_TURNS ? JSON.parse(process.env.ZARNET_PEER_TURNS) : null;
const log = (line) => process.env.ZARNET_PEER_LOG && appendFileSync(process.env.ZARNET_PEER_LOG, JSON.stringify(line) + "\n");

const mcpServers = new Map();  // session id → the MCP servers session/new named
const mcpClients = new Map();  // session id → a connected MCP client
const cancelled = new Map();   // session id → resolves the wait of a hanging turn

async function mcpClient(sessionId) {
  if (mcpClients.has(sessionId)) return mcpClients.get(sessionId);
  const server = mcpServers.get(sessionId)?.find((s) => s.name === "zarnet");
  if (!server) throw new acp.RequestError(-32000, "no MCP server named zarnet");
  const env = Object.fromEntries(server.env.map(({ name, value }) => [name, value]));
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env, stderr: "inherit" });
  const client = new Client({ name: "zarnet-peer-agent", version: "0.0.0" });
  await client.connect(transport);
  mcpClients.set(sessionId, client);
  return client;
}

const chunk = (client, sessionId, text) =>
  client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

async function play(turn, { params, client }) {
  const sessionId = params.sessionId;
  if (turn.fail) throw new acp.RequestError(-32000, turn.fail);
  for (const text of turn.chunks ?? []) await chunk(client, sessionId, text);
  if (turn.tool) {
    const mcp = await mcpClient(sessionId);
    const result = await mcp.callTool({ name: turn.tool.name, arguments: turn.tool.arguments ?? {} });
    await chunk(client, sessionId, `tool: ${result.content.map((c) => c.text).join("")}`);
  }
  if (turn.hang) await new Promise((resolve) => cancelled.set(sessionId, resolve));
  if (turn.stopReason === null) return {};
  return { stopReason: turn.stopReason ?? "end_turn" };
}

acp
  .agent({ name: "zarnet-peer-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion,
    agentCapabilities: {},
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    const sessionId = `session in ${params.cwd}`;
    mcpServers.set(sessionId, params.mcpServers);
    return { sessionId };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log({ cancel: params.sessionId });
    cancelled.get(params.sessionId)?.({});
    cancelled.delete(params.sessionId);
  })
  .onRequest(acp.methods.agent.session.prompt, async (context) => {
    const { params, client } = context;
    const text = params.prompt.map((block) => block.text ?? "").join("");
    log({ prompt: text });
    if (text === "fail") throw new acp.RequestError(-32000, "told to fail");
    if (text.startsWith("{")) {
      const directive = JSON.parse(text);
      if (directive.request) {
        const { method, params: sent } = directive.request;
        const answer = await client.request(method, sent).then(
          (result) => `result ${JSON.stringify(result)}`,
          (error) => `error ${error.code} ${error.message}`,
        );
        await chunk(client, params.sessionId, answer);
        return { stopReason: "end_turn" };
      }
      const answer = await client.request(acp.methods.client.session.requestPermission, {
        sessionId: params.sessionId,
        ...directive.permission,
      });
      const checked = zRequestPermissionResponse.parse(answer);
      await chunk(client, params.sessionId, `outcome ${JSON.stringify(checked.outcome)}`);
      return { stopReason: "end_turn" };
    }
    if (turns) return play(turns.shift() ?? {}, context);
    await chunk(client, params.sessionId, `echo: ${text}`);
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId: params.sessionId,
      toolCall: { toolCallId: "call-1", title: "Write a file" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
    await chunk(client, params.sessionId, `chose ${chosen}`);
    return { stopReason: "end_turn" };
  })
  .connect(stream);
