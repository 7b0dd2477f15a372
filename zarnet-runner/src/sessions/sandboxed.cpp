/*
 * Runs one claimed session in a sandbox, from preparing its workspace to cleaning up after it.
 * run_sandboxed holds and touches the workspace, has give open the relay routes and the proxy
 * pass, starts the child and writes the launch message to its input as one line. supervise then
 * waits for the child's end, a halt, the wall clock or a disk tick; a halt goes down that same
 * input as a single word, followed by a grace period and then kill. The clean-up keeps an order:
 * container, network, workspace time, route, and last the kept usage.
 */
#include "zarnet_runner/sessions/sandboxed.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"

namespace zarnet_runner {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace log = zarnet_platform::log;
namespace api = zarnet::api::v1;
using Clock = std::chrono::steady_clock;

namespace {

// The host part of an address as a URL writes it: an IPv6 address in brackets.
std::string url_host(const std::string& host) {
  // An IPv6 address such as ::1 becomes [::1]; without the brackets its colons would run into the
  // port that give appends. A name fails to parse and comes back unchanged, as does an IPv4
  // address.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v6()) return "[" + host + "]";
  return host;
}

// Whether the runner's own key may go to this model address: HTTPS, or plain HTTP to
// this machine.
bool safe_for_own_key(std::string_view base_url) {
  if (base_url.starts_with("https://")) return true;
  // An address with neither prefix is refused, a scheme in capitals included.
  if (!base_url.starts_with("http://")) return false;
  const auto host = sandbox::host_port(base_url);
  if (!host) return false;
  auto name = host->first;
  if (name == "localhost") return true;
  // make_address takes the bare form, so [::1] is cut to ::1 first.
  if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(name, ec);
  // A name other than localhost does not parse and is refused; no name is looked up here.
  return !ec && address.is_loopback();
}

// Reads a whole string of digits with at most one leading plus. "+12" gives 12; "", "-3", "1.5"
// and a number beyond 64 bits give nothing, so a caller never sees a partly read value.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A moment already past waits for zero time, which supervise relies on when a tick is overdue.
asio::awaitable<void> sleep_until(Clock::time_point when) {
  const auto now = Clock::now();
  co_await async::sleep(when > now ? when - now : Clock::duration::zero());
}

// Tells the running agent host how to end, over the input that carried the launch line. A failed
// write is dropped: the child may have closed its input, and supervise's grace period ends the
// wait either way.
asio::awaitable<void> write_word(Running& running, Halt halt) {
  // Lives in the coroutine's frame, because async_write needs the bytes until it has finished.
  std::string word;
  switch (halt) {
    case Halt::none:
    case Halt::stop:
      word = "stop\n";
      break;
    case Halt::limit:
      word = "limit\n";
      break;
    case Halt::suspend:
      word = "suspend\n";
      break;
  }
  boost::system::error_code ec;
  co_await asio::async_write(running.input, asio::buffer(word), asio::redirect_error(asio::use_awaitable, ec));
}

// Made at first use and shared by all sessions; disk_used hands it the folder walk, which would
// otherwise block the coroutine's own thread.
async::Blocking& blocking() {
  static async::Blocking pool(1);
  return pool;
}

}  // namespace

// Zero stands for "not set" in the assignment and keeps the default. An assignment with only
// memory_mb at 512 changes the memory limit and leaves the other four as they were.
sandbox::Limits resolve_limits(const api::SessionAssignment& assignment) {
  sandbox::Limits limits;
  if (!assignment.has_limits()) return limits;
  const auto& l = assignment.limits();
  if (l.cpu_millis() != 0) limits.cpu_millis = l.cpu_millis();
  if (l.memory_mb() != 0) limits.memory_mb = l.memory_mb();
  if (l.pids() != 0) limits.pids = l.pids();
  if (l.disk_mb() != 0) limits.disk_mb = l.disk_mb();
  if (l.wall_secs() != 0) limits.wall_secs = l.wall_secs();
  return limits;
}

// Sessions of one agent with the same key share a workspace. The thread root decides when there is
// one; otherwise channel 42 gives "channel:42", the prefix marking it as a channel's key.
std::string workspace_key(const api::SessionAssignment& assignment) {
  if (!assignment.thread_root().empty()) return assignment.thread_root();
  return "channel:" + assignment.channel();
}

// Opens what the session needs from the runner and builds the message that tells the agent host
// about it. The returned Given owns the pass and the routes, so they last as long as the caller
// keeps it; on an early error the ones already opened go with the locals.
std::expected<Given, Error> give(const Runtime& runtime, const Launch& launch) {
  const auto& a = launch.assignment;
  const auto host = url_host(runtime.inside.host);
  const auto relay_base = fmt::format("http://{}:{}", host, runtime.relay.address().port());

  std::optional<relay::GitOpened> git;
  if (a.git() && !launch.git.empty()) {
    auto opened = runtime.relay.open_git(a.agent(), launch.git, relay_base);
    if (!opened) return std::unexpected(Error(opened.error()));
    git.emplace(std::move(*opened));
  }

  std::optional<relay::Opened> route;
  if (a.has_model()) {
    const auto& provider = a.model().provider();
    auto key = runtime.config.model_key(provider, launch.model_key.expose());
    // An empty launch key means that the key found is the runner's own, and only then does the
    // address matter. A refused key is not an error: the session goes on without a model.
    if (key && launch.model_key.empty() && !safe_for_own_key(a.model().base_url())) {
      log::warn("zarnet_runner", "the runner's own key goes only to HTTPS or loopback model addresses",
                {{"provider", provider}});
      key.reset();
    }
    if (key) {
      auto opened = runtime.relay.open(a.model(), key->expose(), relay_base, a.session());
      if (!opened) return std::unexpected(Error(opened.error()));
      route.emplace(std::move(*opened));
    }
  }

  auto pass = runtime.proxy.open(a.session());
  if (!pass) return std::unexpected(Error::random_key(pass.error().text()));

  api::SessionLaunch message;
  message.set_server(runtime.inside.server);
  auto* assignment = message.mutable_assignment();
  *assignment = a;
  // A newer server's fields do not pass on to the agent host.
  assignment->DiscardUnknownFields();
  // The host is given the route's endpoint and token in place of the assignment's model; the key
  // itself went to relay.open and is not put in the message. Without a route the model is cleared,
  // so the host does not see one it cannot reach through the relay.
  if (route) {
    *assignment->mutable_model() = route->endpoint();
    message.set_model_token(route->token());
  } else {
    assignment->clear_model();
  }
  if (launch.started) *message.mutable_started() = *launch.started;
  // The secret half of the key whose public half run_session registered when it started the
  // session.
  message.set_key_secret(std::string(launch.key_secret.begin(), launch.key_secret.end()));
  // Capped before the narrowing: 4294967296 seconds becomes 4294967295, where a bare cast would
  // wrap to 0.
  message.set_idle_secs(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(runtime.config.idle_secs, std::numeric_limits<std::uint32_t>::max())));
  message.set_web_proxy(
      fmt::format("http://session:{}@{}:{}", pass->password().expose(), host, runtime.proxy.address().port()));
  if (git) message.set_git_relay(git->url());
  message.set_acp_command(zarnet_platform::utf8::lossy(runtime.config.sandbox.acp_command));
  for (const auto& arg : runtime.config.sandbox.acp_args) message.add_acp_args(arg);
  // The moves come last, since the message was filled from the pass, the route and the git relay
  // above.
  return Given{std::move(message), std::move(*pass), std::move(route), std::move(git)};
}

// Serialized bytes may contain a newline, but the base64 alphabet has none, so the newline added
// here marks the end of the message and the halt words can follow on the same stream.
std::string launch_line(const api::SessionLaunch& launch) {
  std::string bytes;
  launch.SerializeToString(&bytes);
  return zarnet_platform::base64::encode(bytes) + "\n";
}

namespace sandbox {

// Creates the session's network and attaches the gateway to it under the fixed alias and, if
// given, a second one. The result is that of the first step that failed; when the attaching fails,
// the new network is removed again.
asio::awaitable<std::expected<void, Error>> open_network(Engine engine, const std::string& network,
                                                         const std::string& gateway,
                                                         const std::optional<std::string>& alias) {
  auto created = co_await run(engine, network_create_args(network));
  if (!created) co_return created;
  std::vector<std::string> connect{"network", "connect", "--alias", std::string(gateway_alias)};
  if (alias) {
    connect.emplace_back("--alias");
    connect.push_back(*alias);
  }
  // The network and the container are positional and follow the options, in this order.
  connect.push_back(network);
  connect.push_back(gateway);
  auto connected = co_await run(engine, std::move(connect));
  if (!connected) {
    // Left in place, the network would outlive the session for good.
    std::vector<std::string> rm{"network", "rm", network};
    co_await output(engine, std::move(rm));
  }
  co_return connected;
}

asio::awaitable<void> close_network(Engine engine, const std::string& network, const std::string& gateway) {
  // The gateway is detached first, because an engine refuses to remove a network that still has a
  // container attached. The outcome of the detaching is ignored and the removal is tried
  // regardless.
  std::vector<std::string> disconnect{"network", "disconnect", "--force", network, gateway};
  co_await output(engine, std::move(disconnect));
  std::vector<std::string> rm{"network", "rm", network};
  auto removed = co_await run(engine, std::move(rm));
  if (!removed) {
    log::warn("zarnet_runner::sandbox", "cannot remove this network",
              {{"error", removed.error().text()}, {"network", network}});
  }
}

}  // namespace sandbox

// Bytes in use: the folder's size for the process engine, or the sum that du reports inside the
// container. A du that fails or runs out of time counts as 0, so a failed measurement does not
// stop a session.
asio::awaitable<std::uint64_t> disk_used(const Running& running, const RunTimes& times) {
  if (!running.engine) {
    // The lambda takes its own copy, so the walk does not touch `running` from the pool.
    auto folder = running.folder;
    auto measure = [folder] { return sandbox::size_of(folder); };
    co_return co_await blocking().run(std::move(measure));
  }
  std::vector<std::string> du{"exec", running.container, "du", "-sk", "/workspace", "/tmp"};
  auto measured = co_await async::timeout(times.disk_limit, sandbox::output(*running.engine, std::move(du)));
  if (!measured || !*measured) co_return 0;
  std::uint64_t kib = 0;
  std::istringstream lines(**measured);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    // du prints one line per path, the size in KiB first. With 120 for /workspace and 8 for /tmp
    // the sum is 128, returned as 131072 bytes. A line that does not start with a number is
    // skipped.
    if (auto n = decimal(first)) kib += *n;
  }
  co_return kib * 1024;
}

// Removes the container before killing the child, which for an engine is only its client. Each
// wait has a limit, so a stuck engine cannot hold up the clean-up.
asio::awaitable<void> kill(Running& running, const RunTimes& times) {
  if (running.engine) {
    auto rm = sandbox::remove_args(*running.engine, running.container);
    co_await async::timeout(times.engine_limit, sandbox::output(*running.engine, std::move(rm)));
    // Keeps run_sandboxed from issuing a second removal.
    running.removed = true;
  }
  running.child.kill();
  co_await async::timeout(times.engine_limit, running.child.wait());
}

// Waits for the sandbox to end and asks it to when something calls for that. It has two phases:
// until a word is sent it races the child, the halt, the wall clock and the disk tick; afterwards
// only the child and the grace deadline count. A session that was halted or had to be killed still
// ends without an error.
asio::awaitable<std::expected<void, Error>> supervise(Running& running, HaltSignal halt, const sandbox::Limits& limits,
                                                      const RunTimes& times) {
  const auto began = Clock::now();
  const auto wall = began + times.wall.value_or(std::chrono::seconds(limits.wall_secs));
  auto next_tick = began + times.disk_every;
  std::optional<Clock::time_point> grace;
  // Widened before multiplying: 4096 MB is 4294967296 bytes, one more than 32 bits can hold.
  const auto disk_bytes = static_cast<std::uint64_t>(limits.disk_mb) * 1048576u;
  auto is_set = [](Halt h) { return zarnet_agent::session::is_set(h); };

  auto word = [&](Halt h) -> asio::awaitable<void> {
    co_await write_word(running, h);
    // Setting this switches the loop to its second phase, so at most one word is sent. The grace
    // period counts from the end of the write.
    grace = Clock::now();
  };
  auto ended = [&](const std::expected<zarnet_platform::process::Status, std::error_code>& status)
      -> std::expected<void, Error> {
    if (!status) return std::unexpected(Error::sandbox(status.error().message()));
    // A signal the runner did not send (the kernel's OOM killer, say), or a container's
    // host that ended so (the engine exits with 128 and the signal's number).
    int signal = status->signal;
    // Only an engine's exit code is read this way: 137 gives signal 9. Codes from 129 to 159
    // qualify; for the process engine 137 is an ordinary exit status.
    if (signal == 0 && running.engine && status->code > 128 && status->code < 160) signal = status->code - 128;
    if (signal != 0) {
      return std::unexpected(Error::sandbox(fmt::format("the agent host was killed by signal {}", signal)));
    }
    // A plain non-zero exit is logged but does not fail the session; only a signal or a failed
    // wait does.
    if (!status->success()) {
      const auto text = status->signal != 0 ? fmt::format("signal {}", status->signal)
                                            : fmt::format("exit status {}", status->code);
      log::warn("zarnet_runner", "the sandbox ended with an error", {{"status", text}});
    }
    return {};
  };

  for (;;) {
    if (grace) {
      auto wait = running.child.wait();
      auto late = sleep_until(*grace + times.grace);
      auto raced = co_await async::race(std::move(wait), std::move(late));
      if (raced.index() == 0) co_return ended(std::get<0>(raced));
      log::warn("zarnet_runner", "the sandbox did not stop in time; killing it");
      co_await kill(running, times);
      co_return std::expected<void, Error>();
    }
    auto wait = running.child.wait();
    auto halted = halt.wait_for(is_set);
    auto first = async::race(std::move(wait), std::move(halted));
    auto timers = async::race(sleep_until(wall), sleep_until(next_tick));
    // The left side flattens (the child, the halt), the right stays one variant (the
    // wall clock, the disk ticker).
    auto raced = co_await async::race(std::move(first), std::move(timers));
    // Index 0 is the child, 1 the halt, 2 the pair of timers. Changing how the races are nested
    // changes these numbers.
    if (raced.index() == 0) co_return ended(std::get<0>(raced));
    if (raced.index() == 1) {
      const auto& value = std::get<1>(raced);
      // A wait that ends without a value is treated as a stop.
      co_await word(value ? *value : Halt::stop);
      continue;
    }
    if (std::get<2>(raced).index() == 0) {
      co_await word(Halt::limit);
      continue;
    }
    // Counted from the planned tick and not from now. With a period of 10 s and a measurement from
    // 10 s to 22 s, the tick for 20 s is already due and fires at once.
    next_tick += times.disk_every;
    const auto used = co_await disk_used(running, times);
    if (used > disk_bytes) {
      log::warn("zarnet_runner", "the sandbox's disk is full", {{"used", used}});
      co_await word(Halt::limit);
    }
  }
}

// The parameters are taken by value, so they live in the coroutine's frame until the end; `a`
// refers into `launch` and depends on that.
asio::awaitable<std::expected<void, Error>> run_sandboxed(Launch launch, std::shared_ptr<const Runtime> runtime,
                                                          HaltSignal halt, RunTimes times) {
  auto executor = co_await asio::this_coro::executor;
  const auto& a = launch.assignment;
  const auto limits = resolve_limits(a);
  const auto workspace = sandbox::workspace_name(a.agent(), workspace_key(a));
  // Taken before the first await, so that a sweep sees the workspace as held, and kept until this
  // coroutine returns.
  auto in_use = runtime->workspaces.hold(workspace);
  if (auto ec = co_await runtime->workspaces.touch(workspace)) co_return std::unexpected(Error::sandbox(ec.message()));

  auto given = give(*runtime, launch);
  if (!given) co_return std::unexpected(given.error());

  // With a gateway, the network must exist before the sandbox starts, and it is closed only after
  // the sandbox's block has ended.
  const auto network = sandbox::network_name(a.session());
  if (runtime->gateway) {
    auto opened =
        co_await sandbox::open_network(runtime->gateway->engine, network, runtime->gateway->name, runtime->inside.server_alias);
    if (!opened) co_return opened;
  }

  std::expected<void, Error> result;
  bool cancelled = false;
  {
    auto running = start_sandbox(executor, runtime->config.sandbox.backend, runtime->workspaces.folder(), a.session(),
                                 workspace, limits);
    if (!running) {
      result = std::unexpected(running.error());
    } else {
      try {
        const auto line = launch_line(given->launch);
        boost::system::error_code ec;
        co_await asio::async_write(running->input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          result = std::unexpected(Error::sandbox(ec.message()));
        } else {
          result = co_await supervise(*running, halt, limits, times);
        }
      } catch (const boost::system::system_error& e) {
        // A cancelled operation ends up here. A handler may not contain co_await, so it only
        // swallows the abort and leaves the clean-up to the code after it.
        if (e.code() != asio::error::operation_aborted) throw;
      }
      // Read before the reset below, which starts with a fresh state and would lose the answer.
      cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    }
    // From here on nothing cancels the clean-up; each engine command has its own limit.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (cancelled) {
      // Killing the engine's client would leave a container running.
      co_await kill(*running, times);
      result = std::unexpected(Error::sandbox(std::string(cancelled_text)));
    } else if (running && running->engine && !running->removed) {
      // The engine's client may have ended before its container: the network goes
      // only once the container is gone, or its removal fails as in use.
      auto rm = sandbox::remove_args(*running->engine, running->container);
      co_await async::timeout(times.engine_limit, sandbox::output(*running->engine, std::move(rm)));
    }
    // The sandbox's handle goes here: a child still running is killed.
  }
  if (runtime->gateway) {
    co_await async::timeout(times.engine_limit,
                            sandbox::close_network(runtime->gateway->engine, network, runtime->gateway->name));
  }
  // Touched a second time so that the unused period counts from the session's end, not its start.
  // A failure here replaces the session's own result.
  if (auto ec = co_await runtime->workspaces.touch(workspace)) result = std::unexpected(Error::sandbox(ec.message()));
  // The route closes here, so no report comes after what is still kept is sent.
  {
    auto released = std::move(*given);
  }
  if (runtime->usage) co_await async::timeout(times.engine_limit, runtime->usage->send_kept(a.session()));
  co_return result;
}

}  // namespace zarnet_runner
