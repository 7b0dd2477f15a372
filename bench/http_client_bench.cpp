// The HTTP client against nginx on loopback:
//   - latency of one request after another on a kept-alive connection (p50, p99),
//   - requests per second with many requests in flight: on one thread, on four event
//     loops with a multi handle each, and on a pool of four threads sharing one,
//   - abandoning: requests raced against an immediate timer, and what they leave
//     behind (transfers in the multi handle, open descriptors).
// Run by bench/http_client.sh with the port of an nginx it started; a second argument
// "curl" sends every request through curl instead of the client's own connections.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_platform/loops.hpp"

namespace asio = boost::asio;
namespace http = zarnet_platform::http;
namespace async = zarnet_platform::async;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

http::Settings settings{.proxy = http::Proxy::none()};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

http::Client make(asio::any_io_executor ex) {
  auto c = http::Client::create(std::move(ex), settings);
  if (!c) {
    std::fprintf(stderr, "no client: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  return *c;
}

void latency(const std::string& url, int count) {
  asio::io_context io;
  auto client = make(io.get_executor());
  std::vector<double> us;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      const auto start = clock_type::now();
      auto op = client.request(http::Request("GET", url));
      auto r = co_await std::move(op);
      if (!r || r->status != 200) std::exit(2);
      us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
  std::sort(us.begin(), us.end());
  std::printf("sequential: %d requests, p50 %.0f us, p99 %.0f us\n", count, us[us.size() / 2], us[us.size() * 99 / 100]);
}

// One task of a throughput run: `per_task` GETs one after another, each answered 200.
asio::awaitable<void> gets_in_a_row(const http::Client& client, const std::string& url, int per_task) {
  for (int i = 0; i < per_task; ++i) {
    auto op = client.request(http::Request("GET", url));
    auto r = co_await std::move(op);
    if (!r || r->status != 200) std::exit(3);
  }
}

template <class Context>
void throughput(Context& context, const char* label, const std::string& url, int in_flight, int per_task) {
  auto client = make(context.get_executor());
  const auto start = clock_type::now();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < in_flight; ++i) tasks.push_back(asio::co_spawn(asio::make_strand(context), gets_in_a_row(client, url, per_task), asio::use_future));
  if constexpr (std::is_same_v<Context, asio::io_context>) context.run();
  for (auto& t : tasks) t.get();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("%s: %d in flight, %.0f requests/s\n", label, in_flight, in_flight * per_task / seconds);
}

// The tasks spread over the loops, each request on the loop that asked for it.
// A `warm_up` run prints nothing: it only opens the connections and fills the caches.
double throughput_on_loops(unsigned count, const std::string& url, int in_flight, int per_task, bool warm_up = false) {
  zarnet_platform::async::Loops loops(count);
  auto made = http::Client::create(loops, settings);
  if (!made) std::exit(1);
  const auto& client = *made;
  const auto start = clock_type::now();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < in_flight; ++i) {
    tasks.push_back(asio::co_spawn(loops.executors()[i % count], gets_in_a_row(client, url, per_task), asio::use_future));
  }
  for (auto& t : tasks) t.get();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const double rate = in_flight * per_task / seconds;
  if (warm_up) return rate;
  std::printf("%u loops: %d in flight, %.0f requests/s\n", count, in_flight, rate);
  return rate;
}

void abandoning(const std::string& hold_url, int count) {
  asio::io_context io;
  auto client = make(io.get_executor());
  const auto before = open_descriptors();
  const auto start = clock_type::now();
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto op = client.request(http::Request("GET", hold_url));
      auto r = co_await async::timeout(1ms, std::move(op));
      if (r) std::exit(4);
    }
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  f.get();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("abandoned: %d requests in %.2f s; %zu transfers left, %zd descriptors more than before\n", count,
              seconds, client.transfers(), static_cast<std::ptrdiff_t>(open_descriptors() - before));
}

}  // namespace

// A listener that never accepts: requests to it are held until the client gives up.
std::string holding_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::exit(5);
  }
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hold";
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [curl]\n", argv[0]);
    return 1;
  }
  if (argc > 2 && std::string_view(argv[2]) == "curl") settings.own_connections = false;
  const std::string base = std::string("http://127.0.0.1:") + argv[1];
  latency(base + "/ok", 5000);
  {
    asio::io_context io;
    throughput(io, "one thread", base + "/ok", 64, 500);
  }
  throughput_on_loops(1, base + "/ok", 64, 200, true);
  const double one = throughput_on_loops(1, base + "/ok", 64, 1000);
  throughput_on_loops(4, base + "/ok", 64, 500, true);
  // A few seconds, as long as wrk's runs: a second alone swings with whatever else
  // the machine does.
  const double four = throughput_on_loops(4, base + "/ok", 64, 12000);
  std::printf("four loops / one loop: %.2fx\n", four / one);
  {
    asio::thread_pool pool(4);
    throughput(pool, "pool of four threads, one multi handle", base + "/ok", 64, 500);
    pool.join();
  }
  abandoning(holding_url(), 2000);
  return 0;
}
