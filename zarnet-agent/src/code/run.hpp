#pragma once
// Child processes of the workspace and file work beneath its root, shared by the
// workspace tools and the git tools.

#include "zarnet_agent/tools.hpp"

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent::code {

// The end of one child process.
struct Output {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> code;  // nothing when it was stopped at its time limit; -1 for a signal

  // "exit {}" or "stopped: it took too long", then each stream that is not blank,
  // trimmed at its end.
  std::string text() const;
};

// Each stream keeps at most this much: its first half and its last half.
inline constexpr std::size_t stream_cap = 1u << 20;

// Sets a command up to run in the workspace: its root as the working folder, the
// agent as git author and committer, no terminal prompt, HOME and the proxy.
void prepare(const Code& code, zarnet_platform::process::Command& command);

// Runs a prepared command to its end or its time limit. The command gets its own
// process group, killed whole at the limit; output that background children hold
// open is read for one more second after the shell exits.
boost::asio::awaitable<std::expected<Output, Error>> run(zarnet_platform::process::Command command,
                                                         std::chrono::steady_clock::duration limit);

// The threads for blocking file work.
zarnet_platform::async::Blocking& blocking();

// The system's wording of an errno value.
std::string system_text(int error);

// White space off both ends.
std::string_view trim(std::string_view text);

// The folder of a clone named by `repository`, resolved beneath the root.
std::expected<std::filesystem::path, Error> repository(const Code& code, const model::Json& arguments);

// Opens `relative` beneath `root` with openat2: symbolic links are followed while
// they stay below the root. -errno on failure (-EXDEV: it leads outside).
int open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags,
                 unsigned mode = 0);

// The workspace tools' handlers, and the git tools'.
tools::Task<tools::Answer> workspace_call(const Code& code, place::Place& place, std::string_view name,
                                          const model::Json& arguments);
tools::Task<tools::Answer> git_call(const Code& code, place::Place& place, std::string_view name,
                                    const model::Json& arguments);

}  // namespace zarnet_agent::code
