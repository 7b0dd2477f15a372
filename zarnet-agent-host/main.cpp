// zarnet-agent-host: runs one agent session in a sandbox, or serves as the MCP proxy,
// the scripted ACP agent or the gateway's port forwarder.

#include "zarnet_agent_host/host.hpp"

#include "zarnet_platform/process.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // The session's tokens and key secret live in this process's memory, and the
  // external agent runs as the same user.
  if (!zarnet_platform::process::keep_memory_private()) return 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return zarnet_agent_host::main(std::move(args));
}
