#include "zarnet_agent_host/host.hpp"

#include "zarnet_agent_host/mcp.hpp"
#include "zarnet_agent_host/scripted.hpp"
#include "zarnet_agent_host/session.hpp"

#include "zarnet_agent/forward.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace zarnet_agent_host {
namespace {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;
using Outcome = session::Outcome;

// The gateway's port forwarder: every argument after the mode is one forward.
asio::awaitable<Outcome> gateway(std::vector<std::string> args) {
  std::vector<zarnet_agent::forward::Forward> forwards;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto forward = zarnet_agent::forward::parse(args[i]);
    if (!forward) co_return std::unexpected(std::move(forward.error()));
    forwards.push_back(std::move(*forward));
  }
  auto served = co_await zarnet_agent::forward::run(std::move(forwards));
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return Outcome{};
}

asio::awaitable<Outcome> run_mode(Mode mode, std::vector<std::string> args, zarnet_platform::async::Blocking& blocking) {
  switch (mode) {
    case Mode::session: co_return co_await session::mode(blocking, STDIN_FILENO);
    case Mode::mcp: {
      auto proxied = co_await mcp::proxy(blocking);
      if (!proxied) co_return std::unexpected(proxied.error().message());
      co_return Outcome{};
    }
    case Mode::scripted_acp: {
      auto scripted = co_await scripted::run(blocking);
      if (!scripted) co_return std::unexpected(scripted.error().message());
      co_return Outcome{};
    }
    case Mode::forward: co_return co_await gateway(std::move(args));
  }
  co_return std::unexpected("no such mode");
}

}  // namespace

Mode mode_of(std::span<const std::string> args) {
  if (args.empty()) return Mode::session;
  if (args[0] == "mcp") return Mode::mcp;
  if (args[0] == "scripted-acp") return Mode::scripted_acp;
  if (args[0] == "forward") return Mode::forward;
  return Mode::session;
}

int main(std::vector<std::string> args) {
  // A write to an output that is gone is an error of the mode, not the end of the
  // process: the mode then fails with its log line.
  ::signal(SIGPIPE, SIG_IGN);
  log::install(log::from_environment(log::Output::Stderr));

  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    log::error(log_target, "no runtime", {{"error", std::string(e.what())}});
    return 1;
  }
  // Threads for reads of standard input and file work. They are detached: a read
  // still waiting when the mode ends does not hold up the exit.
  zarnet_platform::async::Blocking blocking;

  const Mode mode = mode_of(args);
  std::optional<Outcome> outcome;
  asio::co_spawn(*io, run_mode(mode, std::move(args), blocking),
                 [&](std::exception_ptr failure, Outcome result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = std::unexpected(std::string(e.what()));
                     }
                   }
                   outcome = std::move(result);
                   io->stop();
                 });
  io->run();
  // What the mode's end cancelled finishes now; then every task left is destroyed
  // with the runtime, and nothing waits for the blocking threads.
  io->restart();
  io->poll();
  io.reset();

  if (!outcome) outcome = std::unexpected(std::string("the mode did not end"));
  if (!*outcome) {
    log::error(log_target, "the host failed", {{"error", outcome->error()}});
    return 1;
  }
  return 0;
}

}  // namespace zarnet_agent_host
