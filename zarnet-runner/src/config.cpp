/*
 * Turns environment variables into the runner's configuration and checks that it can be used.
 * read_config takes the token, server, idle time and model keys, then awaits sandbox_config, which
 * picks the engine and derives the relay address, host name and data folder from that choice.
 * check_start tests a SandboxConfig against the file system and creates the data folder. The small
 * parsers answer nothing for text they refuse, and their callers turn that into a StartError that
 * names the variable. Settings are looked up in the Environment passed in, so hand-made entries
 * work as well as the process's own.
 */
#include "zarnet_runner/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_proto/error.hpp"

extern char** environ;

namespace zarnet_runner {

namespace log = zarnet_platform::log;

namespace {

constexpr std::string_view model_key_prefix = "ZARNET_MODEL_KEY_";

// Changes only A to Z, whatever the locale, so the bytes of a non-ASCII name pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text is refused explicitly, because std::all_of is true for an empty range.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// For messages of the runner's own: with system false, line() prints them quoted, while a
// StartError built with true prints the system's text bare.
StartError fail(std::string message) { return StartError{std::move(message), false}; }

// The folder of the runner's own program, the agent host's default home.
std::expected<std::filesystem::path, StartError> own_folder() {
  std::error_code ec;
  // On Linux this link names the running program itself, so the result depends neither on the
  // current folder nor on how the runner was called.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(StartError{ec.message(), true});
  if (!self.has_parent_path()) return std::unexpected(fail("the runner's binary has no folder"));
  return self.parent_path();
}

}  // namespace

Environment Environment::current() {
  Environment env;
  // environ may be null once the environment has been cleared, hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so the value may hold more of them: "A=b=c" gives the name "A" and
    // the value "b=c".
    env.entries.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// The first entry of that name decides. If its value is not valid UTF-8 it counts as unset, and
// later entries of the same name are not tried.
std::optional<std::string> Environment::raw(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (key != name) continue;
    if (!zarnet_platform::utf8::valid(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Like raw, but an empty value also counts as unset, so the callers' value_or defaults apply to it
// too.
std::optional<std::string> Environment::get(std::string_view name) const {
  auto value = raw(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string StartError::line() const {
  if (system) return fmt::format("Error: {}\n", message);
  return fmt::format("Error: {}\n", zarnet_proto::error::debug_quoted(message));
}

// Takes whole seconds with at most one leading '+': "+90" gives 90, while "", "-1", "1.5" and
// "++9" give nothing. A number above 2^64-1 is refused through the error from_chars returns.
std::optional<std::uint64_t> parse_idle_secs(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Something must follow the bracket and it must start with ':'. The size test comes first, so
    // that text[close + 1] stays in range for "[::1]".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keep the value at 99999 or less, so it fits in unsigned and from_chars
  // needs no error check; the next test then refuses 65536 to 99999.
  if (!digits(port) || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number > 65535) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address address;
  if (v6) {
    address = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    // An IPv6 address without brackets fails here: "::1:80" splits at its last colon, and "::1" is
    // not an IPv4 address.
    address = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::vector<std::string> parse_trusted_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  while (true) {
    const auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) hosts.push_back(ascii_lower(piece));
    if (comma == std::string_view::npos) return hosts;
    text.remove_prefix(comma + 1);
  }
}

std::string without_user_info(std::string_view address) {
  const auto split = address.find("://");
  if (split == std::string_view::npos) return std::string(address);
  const auto rest = address.substr(split + 3);
  // The authority ends at the first '/', so an '@' in the path is not taken for the end of the
  // user information.
  const auto authority = rest.substr(0, rest.find('/'));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return fmt::format("{}{}", address.substr(0, split + 3), rest.substr(at + 1));
}

// Keys the map by the rest of the variable's name in lower case, so ZARNET_MODEL_KEY_MY_MODEL is
// stored as "my_model". Unlike Environment::raw, the last entry wins when two names become the
// same.
std::map<std::string, zarnet_platform::Secret> Config::scan_model_keys(const Environment& env) {
  std::map<std::string, zarnet_platform::Secret> keys;
  for (const auto& [name, value] : env.entries) {
    if (name.size() < model_key_prefix.size() || !name.starts_with(model_key_prefix)) continue;
    if (value.empty() || !zarnet_platform::utf8::valid(name) || !zarnet_platform::utf8::valid(value)) continue;
    keys.insert_or_assign(ascii_lower(std::string_view(name).substr(model_key_prefix.size())),
                          zarnet_platform::Secret(value));
  }
  return keys;
}

// A key that came with the claim goes before the runner's own. Otherwise '-' becomes '_' to match
// the names scan_model_keys stores: "my-model" finds "my_model". The provider is not lower-cased,
// so one with capitals finds nothing.
std::optional<zarnet_platform::Secret> Config::model_key(std::string_view provider,
                                                          std::string_view from_claim) const {
  if (!from_claim.empty()) return zarnet_platform::Secret(std::string(from_claim));
  std::string name(provider);
  std::replace(name.begin(), name.end(), '-', '_');
  if (auto it = model_keys.find(name); it != model_keys.end()) return it->second;
  log::warn("zarnet_runner", "no key for this provider", {{"provider", provider}});
  return std::nullopt;
}

namespace sandbox {

boost::asio::awaitable<bool> has_gvisor(Engine engine) {
  switch (engine) {
    case Engine::Podman:
      // For Podman the program on PATH decides; Docker is asked instead which runtimes are
      // registered with it.
      co_return on_path("runsc");
    case Engine::Docker: {
      std::vector<std::string> args{"info", "--format", "{{json .Runtimes}}"};
      auto runtimes = co_await output(Engine::Docker, std::move(args));
      // The quotes are part of the search, so a longer runtime name that merely contains runsc
      // does not match. A command that gave no output value counts as no gVisor.
      co_return runtimes && runtimes->find("\"runsc\"") != std::string::npos;
    }
  }
  co_return false;
}

}  // namespace sandbox

boost::asio::awaitable<std::expected<SandboxConfig, StartError>> sandbox_config(const Environment& env) {
  SandboxConfig config;

  const auto kind = env.get("ZARNET_SANDBOX").value_or("podman");
  // Stays empty for the process kind; the steps below use that to tell containers from plain
  // processes.
  std::optional<sandbox::Engine> engine;
  if (kind == "podman") {
    engine = sandbox::Engine::Podman;
    std::vector<std::string> args{"info", "--format", "{{.Host.Security.Rootless}}"};
    auto rootless = co_await sandbox::output(sandbox::Engine::Podman, std::move(args));
    if (!rootless) co_return std::unexpected(fail("Podman does not answer: is it installed?"));
    // The command's output ends with a line break, so it is trimmed before the comparison.
    if (trim(*rootless) != "true") co_return std::unexpected(fail("Podman runs as root here: run it rootless"));
  } else if (kind == "docker") {
    engine = sandbox::Engine::Docker;
    log::warn("zarnet_runner", "Docker is for development: sandboxes are not rootless");
  } else if (kind != "process") {
    co_return std::unexpected(fail(fmt::format("ZARNET_SANDBOX is podman, docker or process, not {}", kind)));
  }

  if (engine) {
    sandbox::Container container{*engine, {}, std::nullopt};
    const auto runtime = env.get("ZARNET_SANDBOX_RUNTIME").value_or("auto");
    // "auto" sets runsc only when it was found, "default" leaves the runtime unset, and other text
    // is taken as the runtime's name without a check here. The warning below depends only on the
    // runtime being unset, so it also follows "default".
    if (runtime == "auto") {
      if (co_await sandbox::has_gvisor(*engine)) container.runtime = "runsc";
    } else if (runtime != "default") {
      container.runtime = runtime;
    }
    if (!container.runtime) log::warn("zarnet_runner", "gVisor is not available: containers share the host's kernel");
    container.image = env.get("ZARNET_SANDBOX_IMAGE").value_or("zarnet-agent");
    config.backend = std::move(container);
  } else {
    sandbox::Process process;
    if (auto program = env.get("ZARNET_HOST_BIN")) {
      process.program = *program;
    } else {
      auto folder = own_folder();
      if (!folder) co_return std::unexpected(folder.error());
      process.program = *folder / "zarnet-agent-host";
    }
    config.backend = std::move(process);
    log::warn("zarnet_runner", "sessions run as plain processes, without isolation");
  }

  if (auto listen = env.get("ZARNET_RELAY_LISTEN")) {
    auto parsed = parse_listen(*listen);
    if (!parsed) co_return std::unexpected(fail("ZARNET_RELAY_LISTEN is not an address and port"));
    config.relay_listen = *parsed;
  } else {
    // Containers reach the relay over a network of their own, so it listens on all IPv4 interfaces
    // for them, and on loopback only for plain processes. Port 0 lets the system choose a free
    // one.
    const auto any = engine ? boost::asio::ip::make_address_v4("0.0.0.0") : boost::asio::ip::make_address_v4("127.0.0.1");
    config.relay_listen = boost::asio::ip::tcp::endpoint(any, 0);
  }

  config.sandbox_server = env.get("ZARNET_SANDBOX_SERVER");
  if (auto host = env.get("ZARNET_SANDBOX_HOST")) {
    // The name under which a sandbox finds the host: a process shares its loopback, while a
    // container needs the name its engine gives the host.
    config.sandbox_host = *host;
  } else if (!engine) {
    config.sandbox_host = "127.0.0.1";
  } else if (*engine == sandbox::Engine::Podman) {
    config.sandbox_host = "host.containers.internal";
  } else {
    config.sandbox_host = std::string(sandbox::docker_host_name);
  }

  // Absolute, so that the gateway's name (hashed from it) tells runners started from
  // different folders apart.
  std::error_code ec;
  config.data_folder = std::filesystem::absolute(env.get("ZARNET_RUNNER_DATA").value_or("runner-data"), ec);
  if (ec) co_return std::unexpected(StartError{ec.message(), true});

  if (auto hosts = env.get("ZARNET_EGRESS_TRUSTED_HOSTS")) config.trusted_hosts = parse_trusted_hosts(*hosts);
  config.local_remotes = env.get("ZARNET_GIT_LOCAL_REMOTES") == "1";
  config.acp_command = env.get("ZARNET_ACP_COMMAND").value_or("claude-agent-acp");
  co_return config;
}

// Podman gets no test here, because sandbox_config has already run it and read its answer. The
// data folder comes last, so a refused program leaves no new folder behind.
std::expected<void, StartError> check_start(const SandboxConfig& config) {
  if (const auto* process = std::get_if<sandbox::Process>(&config.backend)) {
    const auto& program = process->program;
    struct stat st {};
    std::error_code ec;
    if (::stat(program.c_str(), &st) != 0) {
      // errno is read at once, before another call can change it.
      ec = {errno, std::system_category()};
    } else if (S_ISDIR(st.st_mode)) {
      // Tested apart because folders usually carry the execute bit, which access would accept.
      ec = std::make_error_code(std::errc::is_a_directory);
    } else if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
      ec = std::make_error_code(std::errc::permission_denied);
    }
    if (ec) {
      return std::unexpected(fail(fmt::format("ZARNET_HOST_BIN: cannot run {}: {}",
                                              zarnet_platform::utf8::lossy(program.string()), ec.message())));
    }
  } else if (const auto* container = std::get_if<sandbox::Container>(&config.backend);
             container->engine == sandbox::Engine::Docker && !sandbox::on_path("docker")) {
    return std::unexpected(fail("ZARNET_SANDBOX is docker, but no program docker is on PATH"));
  }
  if (auto ec = sandbox::make_private_folders(config.data_folder)) {
    return std::unexpected(fail(fmt::format("ZARNET_RUNNER_DATA: cannot make the folder {}: {}",
                                            zarnet_platform::utf8::lossy(config.data_folder.string()),
                                            ec.message())));
  }
  return {};
}

boost::asio::awaitable<std::expected<Config, StartError>> read_config(const Environment& env) {
  Config config;
  // raw rather than get, so an empty value is not replaced by a default: an empty ZARNET_IDLE_SECS
  // is an error, not an unset one.
  auto token = env.raw("ZARNET_RUNNER_TOKEN");
  if (!token) co_return std::unexpected(fail("set ZARNET_RUNNER_TOKEN to the runner's token"));
  config.runner_token = zarnet_platform::Secret(std::move(*token));
  config.server = env.raw("ZARNET_SERVER").value_or("http://127.0.0.1:8080");
  if (auto idle = env.raw("ZARNET_IDLE_SECS")) {
    auto secs = parse_idle_secs(*idle);
    if (!secs) co_return std::unexpected(fail("ZARNET_IDLE_SECS is not a number"));
    config.idle_secs = *secs;
  }
  config.model_keys = Config::scan_model_keys(env);
  // Comes last because it may run the engine's program; a missing token or a bad number is
  // reported before that.
  auto sandbox = co_await sandbox_config(env);
  if (!sandbox) co_return std::unexpected(std::move(sandbox.error()));
  config.sandbox = std::move(*sandbox);
  co_return config;
}

}  // namespace zarnet_runner
