// The egress proxy side by side with tinyproxy, on loopback only:
//   - CONNECT requests per second (connect, CONNECT, 200, one echoed byte, close),
//   - the latency that the proxy adds to a direct connection (p50, p99),
//   - tunnel throughput (rounds of 2 GiB, interleaved) against a direct loopback copy,
//   - the proxy's memory per open tunnel,
// with a minimal CONNECT proxy of the bench's own as a third row: the machine's floor.
// Run by bench/proxy.sh; `serve` is the proxy process it measures, `floor` the minimal one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_runner/egress/proxy.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// ---- The measured proxy process.

int serve(unsigned threads, std::vector<std::uint16_t> ports) {
  zarnet_platform::log::install({zarnet_platform::log::Filter::parse("warn").value(), false, stderr});
  // The proxy's own event loops, as in a runner: `threads` of them, 0 for one per core.
  zarnet_runner::proxy::Options options;
  options.loops = threads;
  // The bench's targets live on loopback and on ports the system picks; everything
  // else is the product as it runs.
  options.allowed = [](const asio::ip::address& a) { return a.is_loopback() || zarnet_runner::proxy::public_address(a); };
  options.web_ports = std::move(ports);
  auto proxy = zarnet_runner::proxy::Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {}, std::move(options));
  if (!proxy) return 1;
  auto pass = proxy->open("bench");
  if (!pass) return 1;
  std::cout << proxy->address().port() << ' ' << pass->password().expose() << std::endl;
  // Until the orchestrator closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// ---- The floor: the least a CONNECT proxy can do on this machine. One epoll loop per
// thread, each with a listener of its own on the same port: read the head, check the
// credential, connect, answer, splice both ways, close both ends when either ends.
// The bench's clients wait for the answer before they send, and its targets live on
// 127.0.0.1, so the head is read once and the target is an IPv4 address.

struct Floor {
  int fd[2] = {-1, -1};          // the client, the target
  int pipe[2][2] = {{-1, -1}, {-1, -1}};  // bytes from fd[d] on their way to fd[1 - d]
  std::size_t pending[2] = {0, 0};
  std::uint32_t watched[2] = {0, 0};
  bool added[2] = {false, false};
  bool open = false;              // the 200 is sent, the pipes exist
  bool over = false;              // closed; freed after the batch of events it was in
  std::string head;
  struct End {
    Floor* floor;
    int side;
  } end[2] = {{this, 0}, {this, 1}};
};

void floor_close(Floor* f) {
  for (int d = 0; d < 2; ++d) {
    if (f->fd[d] >= 0) ::close(f->fd[d]);
    for (const int p : f->pipe[d]) {
      if (p >= 0) ::close(p);
    }
  }
  f->over = true;
}

void floor_watch(int poll, Floor* f, int side, std::uint32_t events) {
  if (f->added[side] && f->watched[side] == events) return;
  epoll_event e{events, {.ptr = &f->end[side]}};
  ::epoll_ctl(poll, f->added[side] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, f->fd[side], &e);
  f->watched[side] = events;
  f->added[side] = true;
}

// Moves what fd[d] has towards fd[1 - d]; false once either end is done.
bool floor_pump(Floor* f, int d, bool readable) {
  if (readable && f->pending[d] == 0) {
    const auto n = ::splice(f->fd[d], nullptr, f->pipe[d][1], nullptr, 1 << 16, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    if (n > 0) f->pending[d] = static_cast<std::size_t>(n);
  }
  while (f->pending[d] > 0) {
    const auto n = ::splice(f->pipe[d][0], nullptr, f->fd[1 - d], nullptr, f->pending[d], SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return false;
    f->pending[d] -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first step after the head: the target, or nothing for a refused head.
int floor_connect(const std::string& head, const std::string& credential) {
  if (!head.starts_with("CONNECT ") || head.find("\r\n" + credential + "\r\n") == std::string::npos) return -1;
  const auto colon = head.find(':', 8), space = head.find(' ', 8);
  if (colon == std::string::npos || space == std::string::npos || colon > space) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(head.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, head.substr(8, colon - 8).c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One event on one end; false when the tunnel is over.
bool floor_event(int poll, Floor* f, int side, std::uint32_t events, const std::string& credential) {
  static constexpr char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (f->fd[1] < 0) {
    char buffer[4096];
    const auto n = ::read(f->fd[0], buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    f->head.append(buffer, static_cast<std::size_t>(n));
    if (f->head.find("\r\n\r\n") == std::string::npos) return f->head.size() < 8192;
    f->fd[1] = floor_connect(f->head, credential);
    if (f->fd[1] < 0) return false;
    floor_watch(poll, f, 0, 0);
    floor_watch(poll, f, 1, EPOLLOUT);
    return true;
  }
  if (!f->open) {
    if (side == 0) return false;  // the client left before the target answered
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(f->fd[1], SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || ::write(f->fd[0], ok, sizeof ok - 1) != sizeof ok - 1) return false;
    if (::pipe2(f->pipe[0], O_NONBLOCK | O_CLOEXEC) != 0 || ::pipe2(f->pipe[1], O_NONBLOCK | O_CLOEXEC) != 0) return false;
    f->open = true;
  } else {
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    if (!floor_pump(f, side, readable)) return false;
    if ((events & EPOLLOUT) != 0 && !floor_pump(f, 1 - side, false)) return false;
  }
  for (int s = 0; s < 2; ++s) {
    floor_watch(poll, f, s, (f->pending[s] == 0 ? EPOLLIN : 0u) | (f->pending[1 - s] > 0 ? EPOLLOUT : 0u));
  }
  return true;
}

void floor_loop(int listener, const std::string& credential) {
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(poll, EPOLL_CTL_ADD, listener, &e);
  epoll_event events[256];
  std::vector<Floor*> over;
  while (true) {
    const int n = ::epoll_wait(poll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* f = new Floor;
          f->fd[0] = fd;
          floor_watch(poll, f, 0, EPOLLIN);
        }
        continue;
      }
      const auto* end = static_cast<Floor::End*>(events[i].data.ptr);
      if (end->floor->over) continue;
      if (!floor_event(poll, end->floor, end->side, events[i].events, credential)) {
        floor_close(end->floor);
        over.push_back(end->floor);
      }
    }
    for (auto* f : over) delete f;
    over.clear();
  }
}

int floor(unsigned threads, const std::string& password) {
  const auto credential = "Proxy-Authorization: Basic " + zarnet_platform::base64::encode("session:" + password);
  std::uint16_t port = 0;
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4096) != 0) return 1;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    loops.emplace_back(floor_loop, listener, credential);
  }
  std::cout << port << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// ---- Loopback targets: an echo server and a sink that answers with its byte count.

asio::awaitable<void> echo_one(tcp::socket s) {
  std::array<char, 16384> buffer;
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), nothrow);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), nothrow);
    if (wec) co_return;
  }
}

// Answers one byte and closes first, so that TIME_WAIT lands on the server's side
// and neither proxy runs out of ports for its outgoing connections.
asio::awaitable<void> once_one(tcp::socket s) {
  char c;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), nothrow);
  if (ec) co_return;
  co_await asio::async_write(s, asio::buffer(&c, 1), nothrow);
}

// The client says how much it sends; the sink answers once all of it came, which
// needs no half-close (that not every proxy passes on).
asio::awaitable<void> sink_one(tcp::socket s) {
  std::vector<char> buffer(256 * 1024);
  std::uint64_t expected = 0;
  auto [hec, hn] = co_await asio::async_read(s, asio::buffer(&expected, sizeof expected), nothrow);
  if (hec) co_return;
  std::uint64_t total = 0;
  while (total < expected) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), nothrow);
    total += n;
    if (ec) break;
  }
  co_await asio::async_write(s, asio::buffer(&total, sizeof total), nothrow);
}

template <class Handler>
asio::awaitable<void> listen_loop(tcp::acceptor& acceptor, Handler handler) {
  while (true) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), handler(std::move(s)), asio::detached);
  }
}

// ---- Blocking clients.

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void close_hard(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Target {
  std::string name;
  std::uint16_t port = 0;        // 0: direct
  std::string authorization;     // the Proxy-Authorization line
};

// Opens a tunnel (or a direct connection) to the echo server; -1 on failure.
int open_to(const Target& via, std::uint16_t echo_port) {
  if (via.port == 0) return dial(echo_port);
  const int fd = dial(via.port);
  if (fd < 0) return -1;
  const auto request = "CONNECT 127.0.0.1:" + std::to_string(echo_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(echo_port) + "\r\n" + via.authorization + "\r\n";
  if (!write_all(fd, request.data(), request.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char buffer[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool echo_byte(int fd) {
  char c = 'x';
  if (!write_all(fd, &c, 1)) return false;
  return ::recv(fd, &c, 1, 0) == 1;
}

// One request: open, one echoed byte, close. Its time, or nothing on failure.
std::optional<std::chrono::nanoseconds> one_request(const Target& via, std::uint16_t echo_port) {
  const auto began = Clock::now();
  const int fd = open_to(via, echo_port);
  if (fd < 0) return std::nullopt;
  const bool ok = echo_byte(fd);
  const auto took = Clock::now() - began;
  close_hard(fd);
  if (!ok) return std::nullopt;
  return took;
}

struct Rate {
  double per_second = 0;
  std::uint64_t failed = 0;
};

Rate request_rate(const Target& via, std::uint16_t echo_port, unsigned clients, std::chrono::milliseconds span) {
  std::atomic<std::uint64_t> done = 0, failed = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  for (unsigned i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (one_request(via, echo_port)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return {static_cast<double>(done) / seconds, failed};
}

struct Latency {
  double p50_us = 0, p99_us = 0;
};

Latency latency(const Target& via, std::uint16_t echo_port, int samples) {
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    if (auto t = one_request(via, echo_port)) us.push_back(std::chrono::duration<double, std::micro>(*t).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// MiB/s for `bytes` pushed through to the sink and acknowledged by it.
double throughput(const Target& via, std::uint16_t sink_port, std::uint64_t bytes) {
  int fd;
  if (via.port == 0) {
    fd = dial(sink_port);
  } else {
    fd = open_to(via, sink_port);
  }
  if (fd < 0) return 0;
  std::vector<char> chunk(256 * 1024, 'z');
  const auto began = Clock::now();
  if (!write_all(fd, reinterpret_cast<const char*>(&bytes), sizeof bytes)) return 0;
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto n = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    if (!write_all(fd, chunk.data(), n)) break;
    sent += n;
  }
  std::uint64_t total = 0;
  std::size_t got = 0;
  while (got < sizeof total) {
    const auto n = ::recv(fd, reinterpret_cast<char*>(&total) + got, sizeof total - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::close(fd);
  if (total != bytes) return 0;
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

struct Cpu {
  double user = 0, system = 0;  // seconds
};

// User and system time the process has used so far, threads included.
Cpu cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double utime = 0, stime = 0;
  for (int at = 3; fields >> field; ++at) {
    if (at == 14) utime = std::stod(field);
    if (at == 15) {
      stime = std::stod(field);
      break;
    }
  }
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {utime / ticks, stime / ticks};
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double kib_per_tunnel(const Target& via, pid_t pid, std::uint16_t echo_port, int tunnels) {
  std::vector<int> open;
  const long before = rss_kib(pid);
  for (int i = 0; i < tunnels; ++i) {
    const int fd = open_to(via, echo_port);
    if (fd < 0) break;
    echo_byte(fd);
    open.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const long after = rss_kib(pid);
  const auto count = open.size();
  for (const int fd : open) close_hard(fd);
  if (count == 0) return 0;
  return static_cast<double>(after - before) / static_cast<double>(count);
}

// ---- Child processes.

struct Process {
  pid_t pid = -1;
  int in = -1;   // its standard input, held open while it should run
  int out = -1;  // its standard output
};

Process spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Process p;
  if (posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

void end(Process& p) {
  if (p.pid <= 0) return;
  ::close(p.in);
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  ::close(p.out);
  p.pid = -1;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string basic(const std::string& password) {
  return "Proxy-Authorization: Basic " + zarnet_platform::base64::encode("session:" + password) + "\r\n";
}

int run(const std::string& self, unsigned threads, unsigned clients, std::uint64_t bytes, int tunnels, int rounds,
        std::chrono::seconds span) {
  asio::io_context io;
  tcp::acceptor echo_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor sink_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor once_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, listen_loop(once_acceptor, once_one), asio::detached);
  asio::co_spawn(io, listen_loop(echo_acceptor, echo_one), asio::detached);
  asio::co_spawn(io, listen_loop(sink_acceptor, sink_one), asio::detached);
  std::vector<std::thread> targets;
  for (int i = 0; i < 4; ++i) targets.emplace_back([&] { io.run(); });
  const auto echo_port = echo_acceptor.local_endpoint().port();
  const auto sink_port = sink_acceptor.local_endpoint().port();
  const auto once_port = once_acceptor.local_endpoint().port();

  // zarnet's proxy in a process of its own, so its memory can be read.
  auto zarnet = spawn({self, "serve", std::to_string(threads), std::to_string(echo_port), std::to_string(sink_port),
                       std::to_string(once_port)});
  std::string banner;
  char c;
  while (::read(zarnet.out, &c, 1) == 1 && c != '\n') banner += c;
  const auto space = banner.find(' ');
  if (space == std::string::npos) {
    std::cerr << "the proxy did not start\n";
    return 1;
  }
  const Target ours{"zarnet", static_cast<std::uint16_t>(std::stoi(banner.substr(0, space))),
                    basic(banner.substr(space + 1))};

  const auto dir = std::filesystem::temp_directory_path() / ("zarnet-proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto tiny_port = free_port();
  const std::string tiny_password = "bench-password";
  {
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << tiny_port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients " << (tunnels + clients + 64)
         << "\nLogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string()
         << "\"\nDisableViaHeader Yes\nBasicAuth session " << tiny_password << "\n";
  }
  auto tiny = spawn({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
  if (!wait_for_port(tiny_port)) {
    std::cerr << "tinyproxy did not start\n";
    return 1;
  }
  const Target theirs{"tinyproxy", tiny_port, basic(tiny_password)};
  const Target direct{"direct", 0, ""};

  // The floor in a process of its own too, with as many loops as ours.
  const unsigned loops = threads == 0 ? std::thread::hardware_concurrency() : threads;
  auto bare = spawn({self, "floor", std::to_string(loops), tiny_password});
  std::string floor_banner;
  while (::read(bare.out, &c, 1) == 1 && c != '\n') floor_banner += c;
  if (floor_banner.empty()) {
    std::cerr << "the floor proxy did not start\n";
    return 1;
  }
  const Target least{"floor", static_cast<std::uint16_t>(std::stoi(floor_banner)), basic(tiny_password)};

  // A failed request or transfer fails the whole run: a rate with failures in it
  // measures something else.
  const auto must = [](const char* what, const Target& via, double value) {
    if (value > 0) return value;
    std::cerr << what << " through " << via.name << " failed\n";
    std::exit(1);
  };
  const auto rate_of = [&](const Target& via) {
    request_rate(via, once_port, clients, 1s);  // warm-up
    const auto rate = request_rate(via, once_port, clients, span);
    if (rate.failed > 0) {
      std::cerr << rate.failed << " CONNECT requests through " << via.name << " failed\n";
      std::exit(1);
    }
    return rate.per_second;
  };

  std::printf("loopback, %u event loops for zarnet and the floor, %u clients, %u cores\n\n", loops, clients,
              std::thread::hardware_concurrency());
  latency(direct, once_port, 500);  // warm-up
  const Latency base = latency(direct, once_port, 2000);
  const double direct_rate = rate_of(direct);
  struct Row {
    Target target;
    pid_t pid;
    double rate = 0, user = 0, system = 0, memory = 0;
    Latency lat;
    std::vector<double> mib;
  };
  std::vector<Row> rows = {{ours, zarnet.pid}, {least, bare.pid}, {theirs, tiny.pid}};
  for (auto& row : rows) {
    const Cpu cpu_before = cpu_seconds(row.pid);
    const auto began = Clock::now();
    row.rate = rate_of(row.target);
    const Cpu cpu_after = cpu_seconds(row.pid);
    // The CPU of the warm-up second counts too; so do its CONNECTs, at the same rate.
    const double connects = row.rate * std::chrono::duration<double>(Clock::now() - began).count();
    row.user = (cpu_after.user - cpu_before.user) * 1e6 / connects;
    row.system = (cpu_after.system - cpu_before.system) * 1e6 / connects;
    latency(row.target, once_port, 500);
    row.lat = latency(row.target, once_port, 2000);
    row.memory = kib_per_tunnel(row.target, row.pid, echo_port, tunnels);
  }
  // The tunnels interleaved with the direct copy, so that a busy moment of the
  // machine falls on all of them alike; the median of the rounds.
  std::vector<double> direct_mib;
  must("the warm-up transfer", direct, throughput(direct, sink_port, bytes / 8));
  for (auto& row : rows) must("the warm-up transfer", row.target, throughput(row.target, sink_port, bytes / 8));
  for (int round = 0; round < rounds; ++round) {
    direct_mib.push_back(must("a transfer", direct, throughput(direct, sink_port, bytes)));
    for (auto& row : rows) row.mib.push_back(must("a transfer", row.target, throughput(row.target, sink_port, bytes)));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double direct_median = median(direct_mib);

  std::printf("%-10s %14s %12s %12s %12s %12s %12s %12s\n", "", "CONNECT/s", "CPU us/CONN", "p50 us", "p99 us",
              "+p50 us", "+p99 us", "tunnel MiB/s");
  std::printf("%-10s %14.0f %12s %12.1f %12.1f %12s %12s %12.0f\n", "direct", direct_rate, "-", base.p50_us,
              base.p99_us, "-", "-", direct_median);
  for (const auto& row : rows) {
    std::printf("%-10s %14.0f %12.1f %12.1f %12.1f %12.1f %12.1f %12.0f\n", row.target.name.c_str(), row.rate,
                row.user + row.system, row.lat.p50_us, row.lat.p99_us, row.lat.p50_us - base.p50_us,
                row.lat.p99_us - base.p99_us, median(row.mib));
  }
  std::printf("\ntunnels: %d rounds of %.1f GiB each, interleaved with the direct copy; median shown\n", rounds,
              static_cast<double>(bytes) / (1u << 30));
  std::printf("memory per open tunnel (%d tunnels, resident): zarnet %.1f KiB, floor %.1f KiB, tinyproxy %.1f KiB\n",
              tunnels, rows[0].memory, rows[1].memory, rows[2].memory);
  // Most of a CONNECT's CPU is the kernel's: two TCP connections opened and closed.
  std::printf("CPU per CONNECT, user + system: zarnet %.1f + %.1f us, floor %.1f + %.1f us, tinyproxy %.1f + %.1f us\n",
              rows[0].user, rows[0].system, rows[1].user, rows[1].system, rows[2].user, rows[2].system);
  const auto cpu = [](const Row& r) { return r.user + r.system; };
  std::printf("zarnet/floor: request rate %.2fx, CPU per CONNECT %.2fx; zarnet/tinyproxy: request rate %.2fx, CPU per "
              "CONNECT %.2fx; zarnet tunnel / direct: %.2fx\n",
              rows[0].rate / rows[1].rate, cpu(rows[0]) / cpu(rows[1]), rows[0].rate / rows[2].rate,
              cpu(rows[0]) / cpu(rows[2]), median(rows[0].mib) / direct_median);

  end(bare);
  end(zarnet);
  end(tiny);
  std::filesystem::remove_all(dir);
  io.stop();
  for (auto& t : targets) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "floor" && argc == 4) return floor(static_cast<unsigned>(std::stoul(argv[2])), argv[3]);
  if (mode == "serve") {
    std::vector<std::uint16_t> ports;
    for (int i = 3; i < argc; ++i) ports.push_back(static_cast<std::uint16_t>(std::stoul(argv[i])));
    return serve(argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 0, std::move(ports));
  }
  const auto number = [&](int at, unsigned long fallback) {
    return argc > at ? std::stoul(argv[at]) : fallback;
  };
  return run(argv[0], static_cast<unsigned>(number(2, 0)), static_cast<unsigned>(number(3, 16)),
             number(4, 2ul << 30), static_cast<int>(number(5, 1000)), static_cast<int>(number(6, 3)),
             std::chrono::seconds(number(7, 5)));
}
