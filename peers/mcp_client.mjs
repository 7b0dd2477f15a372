// The MCP client of the official TypeScript SDK against the agent host's MCP server,
// reached as an MCP agent reaches it: the SDK's stdio transport starts
// `zarnet-agent-host mcp` with the server's address and token. Each call's arguments
// are first checked against the tool's own schema with the SDK's JSON Schema
// validator; every tool's schema must compile there. One JSON line per step on
// standard output, for the test that started the server.
//
//   node mcp_client.mjs HOST_PROGRAM CALLS_JSON     (ZARNET_MCP_ADDR, ZARNET_MCP_TOKEN set)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const [host, callsJson] = process.argv.slice(2);
const out = (line) => process.stdout.write(JSON.stringify(line) + "\n");

const transport = new StdioClientTransport({
  command: host,
  args: ["mcp"],
  env: { ZARNET_MCP_ADDR: process.env.ZARNET_MCP_ADDR, ZARNET_MCP_TOKEN: process.env.ZARNET_MCP_TOKEN },
  stderr: "inherit",
});
const client = new Client({ name: "zarnet-peer-client", version: "0.0.0" });
await client.connect(transport);
out({ step: "connect", server: client.getServerVersion(), capabilities: client.getServerCapabilities() });

const { tools } = await client.listTools();
const validator = new AjvJsonSchemaValidator();
const checks = new Map(tools.map((tool) => [tool.name, validator.getValidator(tool.inputSchema)]));
out({ step: "list", tools: tools.length, first: tools[0]?.name });

for (const [name, args] of JSON.parse(callsJson)) {
  const check = checks.get(name)?.(args);
  if (!check?.valid) throw new Error(`the arguments for ${name} do not fit its schema: ${check?.errorMessage}`);
  const result = await client.callTool({ name, arguments: args });
  out({ step: "call", name, isError: result.isError, text: result.content.map((c) => c.text).join("") });
}
await client.close();
