/*
 * Turns a session's settings into a Podman or Docker command line, or into a plain child process,
 * and starts it. Names come out the same for the same input, so a container, volume or gateway can
 * be found again by recomputing its name. run and output take engine commands to their end, while
 * start_sandbox leaves the session's process running and hands back its input pipe. reach, through
 * and host_port take apart the URLs from which a sandbox's addresses are made.
 */
#include "zarnet_runner/sessions/sandbox.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "zarnet_platform/hex.hpp"
#include "zarnet_platform/port.hpp"
#include "zarnet_platform/utf8.hpp"

namespace zarnet_runner::sandbox {

namespace process = zarnet_platform::process;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    // OpenSSL's SHA-256 does not fail on memory it was given.
    std::abort();
  }
  return digest;
}

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Error cannot_run(std::string_view program, const std::error_code& ec) {
  return Error::sandbox(fmt::format("cannot run {}: {}", program, ec.message()));
}

std::string_view program(Engine engine) {
  switch (engine) {
    case Engine::Podman:
      return "podman";
    case Engine::Docker:
      return "docker";
  }
  std::abort();
}

std::string_view name(Engine engine) {
  switch (engine) {
    case Engine::Podman:
      return "Podman";
    case Engine::Docker:
      return "Docker";
  }
  std::abort();
}

std::string describe(const Backend& backend) {
  struct Describe {
    std::string operator()(const Process& p) const {
      return fmt::format("Process {{ program: \"{}\" }}", zarnet_platform::utf8::lossy(p.program.string()));
    }
    std::string operator()(const Container& c) const {
      return fmt::format("Container {{ engine: {}, image: \"{}\", runtime: {} }}", name(c.engine), c.image,
                         c.runtime ? fmt::format("\"{}\"", *c.runtime) : std::string("none"));
    }
  };
  return std::visit(Describe{}, backend);
}

// run_args and start_sandbox both take the name from here, so the one recorded in Running is the
// one the engine knows. Ids that differ in case alone would share a name.
std::string container_name(std::string_view session) { return "zarnet-session-" + ascii_lower(session); }

std::string network_name(std::string_view session) { return "zarnet-net-" + ascii_lower(session); }

std::string workspace_name(std::string_view agent, std::string_view key) {
  std::string bytes(agent);
  // The zero byte keeps the pair apart: without it (ab, c) and (a, bc) would hash the same bytes
  // and share a workspace.
  bytes.push_back('\0');
  bytes.append(key);
  const auto digest = sha256(bytes);
  // 16 bytes make 32 hex digits, 42 characters in all, fit for a volume or a folder name whatever
  // agent and key contain. Changing any part of this recipe would leave existing workspaces
  // unfound.
  return "zarnet-ws-" + zarnet_platform::hex::encode(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string gateway_name(const std::filesystem::path& data_folder) {
  // Hashes the path as written: the same folder spelled differently gets another name, and
  // start_gateway would not find the old container to remove.
  const auto digest = sha256(zarnet_platform::utf8::lossy(data_folder.string()));
  return "zarnet-gateway-" + zarnet_platform::hex::encode(std::span<const std::uint8_t>(digest.data(), 6));
}

std::vector<std::string> engine_args(Engine engine, std::vector<std::string> args) {
  if (engine == Engine::Podman) {
    // A global option has to stand before the subcommand: podman --network-backend netavark run,
    // and so on.
    args.insert(args.begin(), {"--network-backend", "netavark"});
  }
  return args;
}

std::vector<std::string> remove_args(Engine engine, std::string_view container) {
  std::vector<std::string> args{"rm", "--force"};
  // Docker's forced removal kills at once; Podman's stops first and waits.
  if (engine == Engine::Podman) args.insert(args.end(), {"--time", "0"});
  args.emplace_back(container);
  return args;
}

std::vector<std::string> run_args(std::string_view session, std::string_view workspace, std::string_view image,
                                  const std::optional<std::string>& runtime, const Limits& limits,
                                  std::string_view network) {
  // With disk_mb 1024 /tmp gets 256m; with 40 it gets the floor of 16m instead of 10m. cpu_millis
  // 1500 gives 1.500 and 50 gives 0.050, which without the padding would read 0.50, ten times as
  // much. --memory-swap equal to --memory leaves no swap. The root is read-only, so HOME points to
  // the writable /tmp.
  std::vector<std::string> args{
      "run",
      "--rm",
      "--interactive",
      "--name",
      container_name(session),
      "--label",
      fmt::format("zarnet.session={}", session),
      "--read-only",
      "--tmpfs",
      fmt::format("/tmp:rw,nosuid,nodev,size={}m", std::max<std::uint32_t>(16, limits.disk_mb / 4)),
      "--cap-drop",
      "ALL",
      "--security-opt",
      "no-new-privileges",
      "--pids-limit",
      fmt::format("{}", limits.pids),
      "--memory",
      fmt::format("{}m", limits.memory_mb),
      "--memory-swap",
      fmt::format("{}m", limits.memory_mb),
      "--cpus",
      fmt::format("{}.{:03}", limits.cpu_millis / 1000, limits.cpu_millis % 1000),
      "--volume",
      fmt::format("{}:/workspace", workspace),
      "--workdir",
      "/workspace",
      "--env",
      "HOME=/tmp",
      "--network",
      std::string(network),
  };
  // Options must come before the image: what follows it goes to the program inside.
  if (runtime) {
    args.emplace_back("--runtime");
    args.push_back(*runtime);
  }
  args.emplace_back(image);
  return args;
}

std::vector<std::string> gateway_args(std::string_view gateway, Engine engine, std::string_view image,
                                      const std::vector<Forward>& forwards) {
  std::vector<std::string> args{
      "run",        "--detach",  "--rm",           "--name",
      std::string(gateway),      "--label",        std::string(gateway_label),
      "--read-only", "--cap-drop", "ALL",
      // It listens on the server's own port, 443 for most: a low port needs this
      // capability where the engine keeps the kernel's bound on unprivileged ports.
      "--cap-add",  "NET_BIND_SERVICE",
      "--security-opt", "no-new-privileges", "--pids-limit", "64",
      "--memory",   "64m",       "--entrypoint",   "/usr/local/bin/zarnet-agent-host",
  };
  // Docker's default bridge does not know the host by name, so an entry is added; Podman is put on
  // its podman network, as rootless it would pick a user-mode network of its own.
  switch (engine) {
    case Engine::Docker:
      args.emplace_back("--add-host");
      args.push_back(fmt::format("{}:host-gateway", docker_host_name));
      break;
    case Engine::Podman:
      args.emplace_back("--network");
      args.emplace_back("podman");
      break;
  }
  args.emplace_back(image);
  args.emplace_back("forward");
  for (const auto& f : forwards) args.push_back(fmt::format("{}={}", f.port, f.target));
  return args;
}

// --internal gives the network no route out, so a sandbox on it depends on what else is attached,
// such as a gateway.
std::vector<std::string> network_create_args(std::string_view network) {
  return {"network", "create", "--internal", "--label", std::string(network_label), std::string(network)};
}

std::string reach(std::string_view address, std::string_view host) {
  const auto split = address.find("://");
  if (split == std::string_view::npos) return std::string(address);
  const auto scheme = address.substr(0, split);
  const auto rest = address.substr(split + 3);
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(loopback)) continue;
    const auto after = rest.substr(loopback.size());
    // The loopback text must be the whole host: localhost.example starts with localhost but is
    // another name.
    if (after.empty() || after.front() == '/' || after.front() == ':') {
      return fmt::format("{}://{}{}", scheme, host, after);
    }
  }
  return std::string(address);
}

std::string through(std::string_view address, std::string_view host, std::uint16_t port) {
  const auto split = address.find("://");
  if (split == std::string_view::npos) return std::string(address);
  const auto scheme = address.substr(0, split);
  const auto rest = address.substr(split + 3);
  const auto slash = rest.find('/');
  const auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view address) {
  const auto split = address.find("://");
  if (split == std::string_view::npos) return std::nullopt;
  const auto scheme = address.substr(0, split);
  const auto rest = address.substr(split + 3);
  auto authority = rest.substr(0, rest.find('/'));
  // Cut before looking for a colon, since user:password@name has one that marks no port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::uint16_t fallback = scheme == "https" ? 443 : 80;
  // Handled first, because rfind(':') below would split an IPv6 address inside its brackets.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(authority.substr(0, close + 1));
    const auto after = authority.substr(close + 1);
    if (!after.starts_with(':')) return std::pair(std::move(host), fallback);
    const auto port = zarnet_platform::port::parse(after.substr(1));
    if (!port) return std::nullopt;
    return std::pair(std::move(host), *port);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::pair(std::string(authority), fallback);
  const auto port = zarnet_platform::port::parse(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair(std::string(authority.substr(0, colon)), *port);
}

bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // On the last piece colon is npos and substr takes all that is left. Empty pieces, which a
    // shell reads as the current folder, are skipped.
    const auto piece = rest.substr(0, colon);
    if (!piece.empty()) {
      const std::string file = fmt::format("{}/{}", piece, name);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Walks with a list of its own instead of recursion. What cannot be read or vanishes meanwhile is
// left out, so the total may be low, and a missing folder gives 0.
std::uint64_t size_of(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::vector<std::filesystem::path> pending{folder};
  while (!pending.empty()) {
    const auto current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // lstat does not follow links: a link counts its own size, and one that leads back up cannot
      // make the walk endless.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

std::error_code make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    // Saved now, as stat below may overwrite errno. EEXIST is fine for a folder, also one another
    // process has just made; for a plain file it is reported as ENOTDIR.
    const int failure = errno;
    struct stat st {};
    if (failure == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return {failure == EEXIST ? ENOTDIR : failure, std::system_category()};
  }
  return {};
}

boost::asio::awaitable<std::expected<void, Error>> run(Engine engine, std::vector<std::string> args) {
  // Read before args is moved away, so that the error can name the subcommand, as in "podman run:
  // ...".
  const std::string first = args.empty() ? std::string() : args.front();
  process::Command command(std::string(program(engine)), engine_args(engine, std::move(args)));
  command.in = process::Stdio::Null;
  command.out = process::Stdio::Null;
  command.err = process::Stdio::Pipe;
  auto done = co_await process::capture(std::move(command));
  if (!done) co_return std::unexpected(cannot_run(program(engine), done.error()));
  if (!done->status.success()) {
    co_return std::unexpected(Error::sandbox(
        fmt::format("{} {}: {}", program(engine), first, trim(zarnet_platform::utf8::lossy(done->err)))));
  }
  co_return std::expected<void, Error>();
}

boost::asio::awaitable<std::optional<std::string>> output(std::string program, std::vector<std::string> args) {
  process::Command command(std::move(program), std::move(args));
  command.in = process::Stdio::Null;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  auto done = co_await process::capture(std::move(command));
  // Failure to launch and a non-zero exit look alike to the caller. err is piped so that the
  // engine's complaints stay out of the runner's own output.
  if (!done || !done->status.success()) co_return std::nullopt;
  co_return zarnet_platform::utf8::lossy(done->out);
}

boost::asio::awaitable<std::optional<std::string>> output(Engine engine, std::vector<std::string> args) {
  co_return co_await output(std::string(program(engine)), engine_args(engine, std::move(args)));
}

}  // namespace zarnet_runner::sandbox

namespace zarnet_runner {

namespace process = zarnet_platform::process;

// Running records which way was taken: engine and container_name are set for a container, folder
// for a Process. For a container the session's network must exist before this call, while the
// engine makes a missing workspace volume itself.
std::expected<Running, Error> start_sandbox(boost::asio::any_io_executor executor, const sandbox::Backend& backend,
                                            const std::filesystem::path& workspaces_folder, std::string_view session,
                                            std::string_view workspace, const sandbox::Limits& limits) {
  std::optional<process::Command> command;
  std::optional<sandbox::Engine> engine;
  std::filesystem::path folder;
  std::string container_name;
  if (const auto* container = std::get_if<sandbox::Container>(&backend)) {
    command.emplace(std::string(sandbox::program(container->engine)),
                    sandbox::engine_args(container->engine,
                                         sandbox::run_args(session, workspace, container->image, container->runtime,
                                                           limits, sandbox::network_name(session))));
    engine = container->engine;
    container_name = sandbox::container_name(session);
  } else {
    const auto& host = std::get<sandbox::Process>(backend);
    folder = workspaces_folder / std::string(workspace);
    if (auto ec = sandbox::make_private_folders(folder)) {
      return std::unexpected(Error::sandbox(
          fmt::format("cannot make the workspace folder {}: {}", zarnet_platform::utf8::lossy(folder.string()),
                      ec.message())));
    }
    command.emplace(host.program.string());
    // Starts from nothing, so the program gets just those kept_variables the runner has set; one
    // set to empty is passed on, an unset one is skipped.
    command->clear_env = true;
    for (std::string_view name : kept_variables) {
      if (const char* value = std::getenv(std::string(name).c_str())) command->env.emplace_back(name, value);
    }
    command->directory = folder;
  }
  command->in = process::Stdio::Pipe;
  command->out = process::Stdio::Null;
  command->err = process::Stdio::Inherit;
  // Its own group: a Ctrl-C meant for the runner does not reach the session, which
  // the runner ends itself, and a kill reaches whatever the agent host started.
  command->own_group = true;
  auto child = process::spawn(executor, *command);
  if (!child) return std::unexpected(sandbox::cannot_run(zarnet_platform::utf8::lossy(command->program), child.error()));
  if (!child->input()) return std::unexpected(Error::sandbox("the sandbox has no input"));
  auto input = std::move(*child->input());
  // Moving out of an optional leaves it filled, so it is reset: the pipe then has one owner, the
  // input handed back in Running.
  child->input().reset();
  return Running{std::move(*child), std::move(input), engine, std::move(folder), std::move(container_name)};
}

}  // namespace zarnet_runner
