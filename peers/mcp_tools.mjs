// An MCP server built on the official TypeScript SDK (its low-level Server and its
// stdio transport), for MCP clients of ours to start as a child. It offers two tools:
// `echo` answers its `text` argument followed by the variable PEER_MARK, and `broken`
// always fails with "it broke"; any other name fails with "no such tool: NAME".
// When given a file as its argument, it appends every message it receives to that
// file, one JSON line each, so that the test that started it can check them.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { appendFileSync } from "node:fs";

const record = process.argv[2];

const server = new Server({ name: "zarnet-peer-tools", version: "1.0.0" }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    {
      name: "echo",
      description: "Says its text back",
      inputSchema: { type: "object", properties: { text: { type: "string" } } },
    },
    { name: "broken", description: "Always fails", inputSchema: { type: "object", properties: {} } },
  ],
}));

server.setRequestHandler(CallToolRequestSchema, async ({ params }) => {
  const text = (value) => ({ content: [{ type: "text", text: value }] });
  if (params.name === "echo") return text(`${params.arguments?.text ?? ""} ${process.env.PEER_MARK ?? ""}`);
  if (params.name === "broken") return { ...text("it broke"), isError: true };
  return { ...text(`no such tool: ${params.name}`), isError: true };
});

const transport = new StdioServerTransport();
await server.connect(transport);
if (record) {
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    appendFileSync(record, JSON.stringify(message) + "\n");
    deliver(message, extra);
  };
}
