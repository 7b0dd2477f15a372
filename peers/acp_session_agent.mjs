// An external agent built on the official ACP TypeScript SDK, for a whole session of
// the agent host: it starts the MCP server that `session/new` names with the MCP
// SDK's stdio client (so the host's own `mcp` mode runs as its child), lists the
// tools, and in each prompt calls `list_members` and answers with what it got. What
// it was given (its environment, the initialize and session/new params, the tools
// and each call's result) is written to the record file, one JSON line per step.
//
//   node acp_session_agent.mjs RECORD [system-prompt]
import * as acp from "@agentclientprotocol/sdk";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const [record, flag] = process.argv.slice(2);
const note = (line) => appendFileSync(record, JSON.stringify(line) + "\n");
note({ step: "env", pid: process.pid, env: process.env });

let mcp = null;
const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
acp
  .agent({ name: "zarnet-peer-session-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    note({ step: "initialize", params });
    const sessionCapabilities = flag === "system-prompt" ? { systemPrompt: {} } : {};
    return { protocolVersion: 1, agentCapabilities: { sessionCapabilities }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    note({ step: "session/new", params });
    const [server] = params.mcpServers;
    const env = Object.fromEntries(server.env.map(({ name, value }) => [name, value]));
    const transport = new StdioClientTransport({ command: server.command, args: server.args, env, stderr: "inherit" });
    mcp = new Client({ name: "zarnet-peer-session-agent", version: "0.0.0" });
    await mcp.connect(transport);
    const { tools } = await mcp.listTools();
    note({ step: "tools", names: tools.map((tool) => tool.name) });
    return { sessionId: "peer-session" };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    note({ step: "prompt", sessionId: params.sessionId, text: params.prompt[0].text });
    const result = await mcp.callTool({ name: "list_members", arguments: {} });
    const text = result.content.map((c) => c.text).join("");
    note({ step: "call", isError: result.isError ?? false, text });
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: {
        sessionUpdate: "agent_message_chunk",
        content: { type: "text", text: result.isError ? "The members call failed." : "I looked at the members." },
      },
    });
    return { stopReason: "end_turn" };
  })
  .connect(stream);
