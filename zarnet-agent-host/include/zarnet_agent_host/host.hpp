#pragma once
// The agent host program: logging on standard error, one io_context on one thread,
// and the mode that the first argument names.
//
//   zarnet-agent-host                  a session from the launch line on standard input
//   zarnet-agent-host mcp              the standard-input proxy to the host's MCP server
//   zarnet-agent-host scripted-acp     the scripted ACP agent
//   zarnet-agent-host forward SPEC...  the port forwarder of the runner's gateway
//
// Exit status 0 when the mode succeeds; 1, after the log line "the host failed", when
// it fails (a write to a closed standard output included: SIGPIPE is ignored), and
// after "no runtime" when the runtime cannot be built.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent_host {

inline constexpr std::string_view log_target = "zarnet_agent_host";

enum class Mode { session, mcp, scripted_acp, forward };

// The mode of the arguments after the program name: the first one compared exactly
// and case-sensitively; none, or any other word, is a session.
Mode mode_of(std::span<const std::string> args);

// The whole program; returns its exit status.
int main(std::vector<std::string> args);

}  // namespace zarnet_agent_host
