#pragma once
// The runner's dealings with its sandbox engines: engine commands, the argument lists
// of the session and gateway containers, the names of every object the runner makes,
// the address rewriting that lets a sandbox reach the runner's host, and the start of
// one session's sandbox.
//
//   auto ok = co_await sandbox::run(Engine::Podman, {"network", "create", "--internal", name});
//   auto running = start_sandbox(executor, backend, workspaces, session, workspace, limits);
//
// Nothing here logs: callers decide what a failure means. An engine program is found
// on the runner's PATH.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "zarnet_platform/process.hpp"
#include "zarnet_runner/error.hpp"

namespace zarnet_runner::sandbox {

enum class Engine { Podman, Docker };

// "podman" or "docker".
std::string_view program(Engine engine);
// "Podman" or "Docker".
std::string_view name(Engine engine);

// The agent host runs as a plain child process of the runner: no isolation.
struct Process {
  std::filesystem::path program;
  friend bool operator==(const Process&, const Process&) = default;
};

// The agent host runs in a container of the engine.
struct Container {
  Engine engine = Engine::Podman;
  std::string image;
  std::optional<std::string> runtime;  // named to the engine with --runtime
  friend bool operator==(const Container&, const Container&) = default;
};

using Backend = std::variant<Process, Container>;

// One readable line: `Process { program: "…" }` or
// `Container { engine: Podman, image: "…", runtime: none }`.
std::string describe(const Backend& backend);

// A session sandbox's resources, each already resolved to a number.
struct Limits {
  std::uint32_t cpu_millis = 1000;  // thousandths of a CPU
  std::uint32_t memory_mb = 1024;
  std::uint32_t pids = 256;
  std::uint32_t disk_mb = 2048;
  std::uint32_t wall_secs = 7200;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// ---- Names.

inline constexpr std::string_view gateway_alias = "zarnet-gateway";
inline constexpr std::string_view gateway_label = "zarnet.gateway=1";
inline constexpr std::string_view network_label = "zarnet.session=1";
// The name Docker gives the host inside its containers.
inline constexpr std::string_view docker_host_name = "host.docker.internal";

// "zarnet-session-{}" with the session id in ASCII lower case.
std::string container_name(std::string_view session);
// "zarnet-net-{}" with the session id in ASCII lower case.
std::string network_name(std::string_view session);
// "zarnet-ws-" and 32 hex digits of SHA-256 over agent, a zero byte and key.
std::string workspace_name(std::string_view agent, std::string_view key);
// "zarnet-gateway-" and 12 hex digits of SHA-256 over the data folder's path.
std::string gateway_name(const std::filesystem::path& data_folder);

// ---- Argument lists.

// The engine's whole argument list for one command: Podman's starts with
// `--network-backend netavark`, whose internal networks resolve the gateway's name
// (its other backend gives them no name service), whatever the host's Podman chose.
std::vector<std::string> engine_args(Engine engine, std::vector<std::string> args);

// `rm --force` of a container, for Podman with `--time 0`: a container that ignores
// its stop signal is killed at once, not after the engine's own stop timeout.
std::vector<std::string> remove_args(Engine engine, std::string_view container);

// `run --rm --interactive …` of one session container, the image last.
std::vector<std::string> run_args(std::string_view session, std::string_view workspace, std::string_view image,
                                  const std::optional<std::string>& runtime, const Limits& limits,
                                  std::string_view network);

// One forward of the gateway: its local port and the target "host:port".
struct Forward {
  std::uint16_t port = 0;
  std::string target;
};

// `run --detach --rm …` of the gateway container, which runs the agent host's port
// forwarder with one "port=host:port" argument per forward.
std::vector<std::string> gateway_args(std::string_view gateway, Engine engine, std::string_view image,
                                      const std::vector<Forward>& forwards);

// `network create --internal` of a session's network, labelled as the runner's.
std::vector<std::string> network_create_args(std::string_view network);

// ---- Addresses.

// The address with a loopback host (127.0.0.1, localhost, [::1]) replaced by `host`;
// any other address unchanged.
std::string reach(std::string_view address, std::string_view host);
// The address's scheme and path with `host:port` between them; user information and
// the old host and port dropped. Without "://" unchanged.
std::string through(std::string_view address, std::string_view host, std::uint16_t port);
// The host (IPv6 in its brackets) and port of an address, the scheme's default port
// (443 for https, else 80) when none is written; nothing for an address without
// "://", an unclosed bracket or a bad port.
std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view address);

// ---- Helpers.

// Whether a regular file of that name (symbolic links followed) is in a folder of PATH.
bool on_path(std::string_view name);
// The bytes of everything under the folder, symbolic links counted by their own size
// and never followed; what cannot be read is skipped.
std::uint64_t size_of(const std::filesystem::path& folder);

// The sandbox error of a program that could not be started: "cannot run {program}:
// {the system's text}".
Error cannot_run(std::string_view program, const std::error_code& ec);

// Makes the folder and its missing parents, each new one readable by the runner's
// user alone (0700); folders that exist are left as they are.
std::error_code make_private_folders(const std::filesystem::path& folder);

// ---- Engine commands.

// Runs the engine with the arguments (after its `engine_args` options) and waits;
// standard input and output discarded. Fails with "cannot run {program}: {the
// system's text}" when it cannot start, and with "{program} {first argument}:
// {standard error, trimmed}" when it exits unsuccessfully.
boost::asio::awaitable<std::expected<void, Error>> run(Engine engine, std::vector<std::string> args);
// Runs the engine and gives its standard output when it exits with status 0;
// nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> output(Engine engine, std::vector<std::string> args);
// The same for any program, its arguments as given.
boost::asio::awaitable<std::optional<std::string>> output(std::string program, std::vector<std::string> args);

}  // namespace zarnet_runner::sandbox

namespace zarnet_runner {

// A session's sandbox while it runs. Releasing it kills the agent host (and the
// engine client that runs it), with whatever it started in its process group.
struct Running {
  zarnet_platform::process::Child child;
  // The agent host's standard input: one launch line, at most one control word.
  boost::asio::posix::stream_descriptor input;
  std::optional<sandbox::Engine> engine;  // none for the process engine
  std::filesystem::path folder;           // the process engine's workspace folder
  std::string container;                  // a container engine's session container
  bool removed = false;                   // the container's removal was asked for
};

// The environment variables a process sandbox keeps from the runner's own.
inline constexpr std::array<std::string_view, 5> kept_variables{"PATH", "SYSTEMROOT", "TEMP", "TMP", "ZARNET_LOG"};

// Starts the agent host of one session: in its container (engine's `run_args` on the
// session's network), or as a child process in the workspace folder under
// `workspaces_folder` with an environment of only the kept variables. Its standard
// input is a pipe, its output discarded, its errors the runner's own. A program that
// cannot be started fails with "cannot run {program}: {the system's text}".
std::expected<Running, Error> start_sandbox(boost::asio::any_io_executor executor, const sandbox::Backend& backend,
                                            const std::filesystem::path& workspaces_folder, std::string_view session,
                                            std::string_view workspace, const sandbox::Limits& limits);

}  // namespace zarnet_runner
