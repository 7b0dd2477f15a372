#pragma once
// The runner's configuration, read once at start from environment variables and then
// read-only. Reading checks the sandbox engine too (is Podman there and rootless, is
// gVisor there), so it runs on the runner's executor.
//
//   auto env = Environment::current();
//   auto config = co_await read_config(env);   // or the start-up error to print
//
// A variable whose value is not valid UTF-8 counts as unset; so does an empty one,
// unless its entry below says otherwise. Values are used exactly as they stand.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zarnet_platform/secret.hpp"
#include "zarnet_runner/sessions/sandbox.hpp"

namespace zarnet_runner {

// The environment as the runner reads it, in the order of its entries.
struct Environment {
  std::vector<std::pair<std::string, std::string>> entries;

  static Environment current();
  // The first entry of that name whose value is valid text, as it stands.
  std::optional<std::string> raw(std::string_view name) const;
  // The same, with an empty value counted as unset.
  std::optional<std::string> get(std::string_view name) const;
};

struct SandboxConfig {
  std::string sandbox_host;               // ZARNET_SANDBOX_HOST
  std::filesystem::path data_folder;      // ZARNET_RUNNER_DATA, made absolute
  std::vector<std::string> trusted_hosts;  // ZARNET_EGRESS_TRUSTED_HOSTS, lower case
  std::string acp_command;                 // ZARNET_ACP_COMMAND
  std::vector<std::string> acp_args;       // always empty
  std::optional<std::string> sandbox_server;  // ZARNET_SANDBOX_SERVER
  sandbox::Backend backend;                // ZARNET_SANDBOX and the engine check
  boost::asio::ip::tcp::endpoint relay_listen;  // ZARNET_RELAY_LISTEN
  bool local_remotes = false;              // ZARNET_GIT_LOCAL_REMOTES
};

struct Config {
  std::string server;                 // ZARNET_SERVER
  zarnet_platform::Secret runner_token;  // ZARNET_RUNNER_TOKEN
  std::uint64_t idle_secs = 900;      // ZARNET_IDLE_SECS
  // Provider (lower case) to key, from the ZARNET_MODEL_KEY_<PROVIDER> variables.
  std::map<std::string, zarnet_platform::Secret> model_keys;
  SandboxConfig sandbox;

  // Every ZARNET_MODEL_KEY_<PROVIDER> with a non-empty value, the provider lowered;
  // of two with one provider, the later in the environment wins.
  static std::map<std::string, zarnet_platform::Secret> scan_model_keys(const Environment& env);

  // The claim's key when it has one, else the key of the provider with "-" read as
  // "_"; none (and a warning) when there is neither.
  std::optional<zarnet_platform::Secret> model_key(std::string_view provider, std::string_view from_claim) const;
};

// Why the runner cannot start: printed as `Error: "message"`, or for a system error
// as `Error: ` and the system's own words.
struct StartError {
  std::string message;
  bool system = false;

  // The whole line, with its line feed.
  std::string line() const;
  friend bool operator==(const StartError&, const StartError&) = default;
};

// The settings of a sandbox, in this order: ZARNET_SANDBOX and the engine check, then
// the runtime with the gVisor detection and the image (container engines) or the
// agent host's program (process engine), the relay address, the sandbox server and
// host, the data folder, the trusted hosts, local remotes and the ACP command.
boost::asio::awaitable<std::expected<SandboxConfig, StartError>> sandbox_config(const Environment& env);

// The token, the server, the idle time, the model keys, then the sandbox settings.
boost::asio::awaitable<std::expected<Config, StartError>> read_config(const Environment& env);

// What the settings name must be there before the runner starts anything: the
// agent host's program can be run (process engine), Docker's program is on PATH, and
// the data folder is a folder or can be made one (it is made). Each failure names
// the setting and the path.
std::expected<void, StartError> check_start(const SandboxConfig& config);

namespace sandbox {
// Whether gVisor's runtime `runsc` is there: on PATH for Podman, among Docker's
// runtimes for Docker.
boost::asio::awaitable<bool> has_gvisor(Engine engine);
}  // namespace sandbox

// ---- Parsers, each with its rule.

// Decimal digits with an optional leading "+", up to 2^64-1.
std::optional<std::uint64_t> parse_idle_secs(std::string_view text);
// An IP address, a colon and a port; an IPv6 address in square brackets.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text);
// Split at commas, trimmed, empty pieces dropped, A-Z lowered, order kept.
std::vector<std::string> parse_trusted_hosts(std::string_view text);
// The address without any user information before its host.
std::string without_user_info(std::string_view address);

}  // namespace zarnet_runner
