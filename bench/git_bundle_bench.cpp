// The programs of the bundle benchmark (bench/git_bundle.sh runs them):
//   zarnet-git-bundle-bench host MIB          a test git host with one repository of
//                                             about MIB MiB; prints PORT CA USER TOKEN
//   zarnet-git-bundle-bench relay DATA URL USER TOKEN
//                                             the relay with its mirrors in DATA and one
//                                             git route for URL; prints the route's URL
// Each runs until its standard input ends.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "zarnet_platform/random.hpp"
#include "zarnet_runner/relay/relay.hpp"
#include "zarnet_testing/git_host.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace asio = boost::asio;

namespace {

void until_stdin_ends() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int host(int mib) {
  zarnet_testing::TestCa ca;
  zarnet_testing::GitHost host(ca.leaf());
  host.create("big.git");
  // Random bytes: a bundle as large as the repository, as real sources in packs are.
  std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
  auto span = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (!zarnet_platform::random_bytes(span)) return 1;
  host.commit("big.git", "blob.bin", bytes);
  bytes = {};
  fmt::print("{} {} {} {}\n", host.port(), ca.ca_file().string(), host.options().user, host.options().token);
  std::fflush(stdout);
  until_stdin_ends();
  return 0;
}

// In an optional: what co_spawn hands back must be default-constructible.
boost::asio::awaitable<std::optional<std::expected<zarnet_runner::relay::Relay, zarnet_runner::relay::Error>>> start_relay(
    std::shared_ptr<zarnet_runner::git::Mirrors> mirrors) {
  const boost::asio::ip::tcp::endpoint listen(asio::ip::make_address("127.0.0.1"), 0);
  co_return co_await zarnet_runner::relay::Relay::start(listen, std::move(mirrors));
}

int relay(const std::string& data, const std::string& url, const std::string& user, const std::string& token) {
  using namespace zarnet_runner;
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto mirrors = git::Mirrors::create(io.get_executor(), data, {.trusted = {"127.0.0.1"}});
  if (!mirrors) return 1;
  auto started = *asio::co_spawn(io, start_relay(*mirrors), asio::use_future).get();
  if (!started) {
    fmt::print(stderr, "{}\n", started.error().text());
    return 1;
  }
  git::GitAccess access;
  access.set_name("origin");
  access.set_url(url);
  access.set_username(user);
  access.set_token(token);
  std::vector<git::GitAccess> list{access};
  auto route = started->open_git("agent-1", std::move(list), fmt::format("http://127.0.0.1:{}", started->address().port()));
  if (!route) return 1;
  fmt::print("{}\n", route->url());
  std::fflush(stdout);
  until_stdin_ends();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "host") return host(std::stoi(args[1]));
  if (args.size() == 5 && args[0] == "relay") return relay(args[1], args[2], args[3], args[4]);
  fmt::print(stderr, "usage: zarnet-git-bundle-bench host MIB | relay DATA URL USER TOKEN\n");
  return 2;
}
