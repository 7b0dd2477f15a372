#include "zarnet_runner/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "zarnet_platform/log.hpp"
#include "zarnet_runner/sessions/claim.hpp"
#include "zarnet_runner/git/pushes.hpp"
#include "zarnet_runner/runtime.hpp"
#include "zarnet_runner/sessions/session.hpp"
#include "zarnet_runner/sessions/workspaces.hpp"

namespace zarnet_runner {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;

void watch_interrupts(asio::io_context& io, std::shared_ptr<StopWriter> stop) {
  auto signals = std::make_shared<asio::signal_set>(io);
  boost::system::error_code a;
  boost::system::error_code b;
  signals->add(SIGINT, a);
  // Service managers stop a program with SIGTERM: it must end the runner as cleanly
  // as Ctrl-C does, or sessions and containers are left behind.
  signals->add(SIGTERM, b);
  if (a || b) {
    stop->set(true);
    return;
  }
  signals->async_wait([signals, stop](const boost::system::error_code&, int) { stop->set(true); });
}

void watch_standard_input(std::shared_ptr<StopWriter> stop) {
  // A thread of its own: standard input may be a file or a terminal, which the event
  // loop cannot wait on, and a read that never ends must hold nothing up.
  std::thread([stop] {
    char c = 0;
    for (;;) {
      const auto n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
    }
    stop->set(true);
  }).detach();
}

asio::awaitable<int> run(Config config, Stop stop, asio::any_io_executor services,
                         std::optional<SessionRun> run_session) {
  auto runtime = co_await prepare(std::move(config), services);
  if (!runtime) {
    log::error("zarnet_runner", "the runner cannot start", {{"error", runtime.error().text()}});
    co_return 1;
  }
  const auto& state = **runtime;
  asio::co_spawn(asio::make_strand(services), sweep(state.workspaces, state.config.sandbox.backend, stop),
                 asio::detached);
  // Nobody waits for the push loop: it ends at its next claim after the stop, and a
  // push under way when the program exits is simply not reported.
  asio::co_spawn(asio::make_strand(services),
                 pushes(state.config.server, state.config.runner_token, state.mirrors, stop), asio::detached);
  if (run_session) {
    co_await take_sessions(*runtime, stop, std::move(*run_session));
  } else {
    auto is_set = [](bool set) { return set; };
    co_await stop.wait_for(is_set);
  }
  if (state.gateway) {
    auto rm = sandbox::remove_args(state.gateway->engine, state.gateway->name);
    co_await sandbox::output(state.gateway->engine, std::move(rm));
  }
  co_return 0;
}

namespace {

asio::awaitable<int> program(asio::io_context& io) {
  const auto env = Environment::current();
  auto config = co_await read_config(env);
  std::expected<void, StartError> checked;
  if (config) checked = check_start(config->sandbox);
  if (!config || !checked) {
    std::fflush(stdout);
    const auto line = config ? checked.error().line() : config.error().line();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    co_return 1;
  }

  auto [writer, stop] = zarnet_platform::async::make_watch(false);
  auto stop_writer = std::make_shared<StopWriter>(std::move(writer));
  watch_interrupts(io, stop_writer);
  if (env.get("ZARNET_RUNNER_STDIN_STOP") == "1") watch_standard_input(stop_writer);

  log::info("zarnet_runner", "runner started",
            {{"server", without_user_info(config->server)},
             {"providers", config->model_keys.size()},
             {"sandbox", sandbox::describe(config->sandbox.backend)}});
  SessionRun sessions = [](Claimed claimed, std::shared_ptr<const Runtime> runtime, Stop stop) {
    return run_session(std::move(claimed), std::move(runtime), std::move(stop));
  };
  co_return co_await run(std::move(*config), stop, io.get_executor(), std::move(sessions));
}

}  // namespace

int main() {
  asio::io_context io;
  log::install(log::from_environment(log::Output::Stdout));

  int status = 0;
  asio::co_spawn(asio::make_strand(io), program(io), [&](std::exception_ptr failure, int code) {
    status = failure ? 1 : code;
    io.stop();
  });
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  std::fflush(stdout);
  return status;
}

}  // namespace zarnet_runner
