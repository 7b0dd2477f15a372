#include "zarnet_runner/egress/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "egress/proxy_peers.hpp"
#include "zarnet_agent/web.hpp"
#include "zarnet_platform/base64.hpp"

namespace {

using namespace zarnet_runner::proxy;
using namespace proxy_peers;
namespace asio = boost::asio;

// The runner's runtime in small: one io_context on two threads.
class Loop {
 public:
  explicit Loop(int threads = 2) : io_(threads), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Names the tests control, with a record of every query.
class Names {
 public:
  void add(const std::string& name, std::vector<std::string> addresses) {
    const std::lock_guard guard(mutex_);
    for (const auto& a : addresses) names_[name].push_back(asio::ip::make_address(a));
  }
  std::vector<std::string> queries() const {
    const std::lock_guard guard(mutex_);
    return queries_;
  }
  Resolve resolver() {
    return [this](std::string host, std::uint16_t) { return answer(this, std::move(host)); };
  }

 private:
  static asio::awaitable<std::expected<std::vector<asio::ip::address>, std::error_code>> answer(Names* self,
                                                                                                   std::string host) {
    const std::lock_guard guard(self->mutex_);
    self->queries_.push_back(host);
    const auto found = self->names_.find(host);
    if (found == self->names_.end()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    co_return found->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<asio::ip::address>> names_;
  std::vector<std::string> queries_;
};

// The product's rule, widened to loopback so that tests reach their own servers.
bool public_or_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return false;
  return public_address(address);
}

std::string credentials(const Pass& pass) {
  return "Proxy-Authorization: Basic " + zarnet_platform::base64::encode("session:" + pass.password().expose()) +
         "\r\n";
}

std::string proxy_url(const Proxy& proxy, const Pass& pass) {
  return "http://session:" + pass.password().expose() + "@127.0.0.1:" + std::to_string(proxy.address().port());
}

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

class ProxyTest : public ::testing::Test {
 protected:
  // Starts the proxy; the servers of a test exist first, so that their ports can be
  // the web's ports.
  Proxy& start(std::vector<std::uint16_t> web_ports, std::vector<std::string> trusted = {},
               AddressRule rule = public_or_loopback) {
    Options options = options_for(std::move(web_ports), std::move(rule));
    options.limits.head = 300ms;
    options.limits.check = 300ms;
    options.loops = 3;
    auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, std::move(trusted), std::move(options));
    EXPECT_TRUE(started) << started.error().message();
    proxy.emplace(std::move(*started));
    return *proxy;
  }
  std::uint16_t port() const { return proxy->address().port(); }

  // The test's names and address rule, and those ports as the web's.
  Options options_for(std::vector<std::uint16_t> web_ports, AddressRule rule = public_or_loopback) {
    Options options;
    options.resolve = names.resolver();
    options.allowed = std::move(rule);
    options.web_ports = std::move(web_ports);
    return options;
  }

  Loop loop;
  Names names;
  std::optional<Proxy> proxy;
};

// ---- Passes and locks.

TEST_F(ProxyTest, PassesAreRandomUrlSafeAndWithdrawnWhenDropped) {
  start({80, 443});
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto pass = proxy->open("s");
    ASSERT_TRUE(pass);
    const auto& password = pass->password().expose();
    EXPECT_EQ(password.size(), 43u);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(password).second);
  }

  auto pass = proxy->open("session-1");
  ASSERT_TRUE(pass);
  const auto password = pass->password().expose();
  EXPECT_EQ(proxy->shared()->session_of(password), "session-1");
  const auto request = "CONNECT nowhere.test:443 HTTP/1.1\r\n" + credentials(*pass) + "\r\n";
  EXPECT_EQ(exchange(port(), request), answer(Unreachable{}));

  { auto dropped = std::move(*pass); }
  EXPECT_FALSE(proxy->shared()->session_of(password));
  EXPECT_EQ(exchange(port(), request), answer(Credentials{}));
}

TEST_F(ProxyTest, LocksOnceAndForgetsTheLockWithThePass) {
  start({80, 443});
  auto pass = proxy->open("a");
  ASSERT_TRUE(pass);
  EXPECT_FALSE(proxy->shared()->is_locked("a"));
  proxy->lock("a");
  proxy->lock("a");
  EXPECT_TRUE(proxy->shared()->is_locked("a"));
  EXPECT_FALSE(proxy->shared()->is_locked("b"));
  pass = proxy->open("other");  // the pass for "a" is dropped here
  EXPECT_FALSE(proxy->shared()->is_locked("a"));
  auto again = proxy->open("a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(proxy->shared()->is_locked("a"));
}

TEST_F(ProxyTest, ALockWithoutAPassStaysUntilForgotten) {
  start({80, 443});
  { auto dropped = proxy->open("a"); }
  proxy->lock("a");
  EXPECT_TRUE(proxy->shared()->is_locked("a"));
  proxy->forget("a");
  proxy->forget("never-locked");
  EXPECT_FALSE(proxy->shared()->is_locked("a"));
}

TEST_F(ProxyTest, LockingTwiceSignalsOnce) {
  start({80, 443});
  auto pass = proxy->open("a");
  ASSERT_TRUE(pass);
  auto shared = proxy->shared();
  EXPECT_EQ(shared->locks_signalled(), 0u);
  proxy->lock("a");
  proxy->lock("a");
  EXPECT_EQ(shared->locks_signalled(), 1u);
  proxy->lock("b");
  EXPECT_EQ(shared->locks_signalled(), 2u);
}

// Waits until the session has that many carried connections filed.
bool carried_within(const Shared& shared, std::string_view session, std::size_t count, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (shared.carried(session) != count) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The listeners of all loops share the port: connections land on every loop, and a
// lock cuts each of the session's tunnels where it runs, at once, leaving the other
// session's alone.
TEST_F(ProxyTest, ALockCutsTheSessionsTunnelsOnEveryLoopAtOnce) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  Options options = options_for({upstream.port()});
  options.loops = 4;
  auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {}, std::move(options));
  ASSERT_TRUE(started);
  auto a = started->open("a");
  auto b = started->open("b");
  ASSERT_TRUE(a && b);
  const auto open_tunnels = [&](const Pass& pass, int count) {
    std::vector<Socket> tunnels;
    for (int i = 0; i < count; ++i) {
      tunnels.push_back(dial(started->address().port()));
      write_all(tunnels.back().fd(),
                "CONNECT echo.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + credentials(pass) + "\r\n");
      EXPECT_EQ(read_bytes(tunnels.back().fd(), established.size()), established);
    }
    return tunnels;
  };
  const auto of_a = open_tunnels(*a, 32);
  const auto of_b = open_tunnels(*b, 4);
  const auto& shared = *started->shared();
  ASSERT_TRUE(carried_within(shared, "a", 32, 5s));
  ASSERT_TRUE(carried_within(shared, "b", 4, 5s));

  const auto locked_at = Clock::now();
  started->lock("a");
  for (const auto& tunnel : of_a) EXPECT_TRUE(closed_within(tunnel.fd(), 2s));
  EXPECT_LT(Clock::now() - locked_at, 1s);
  EXPECT_TRUE(carried_within(shared, "a", 0, 2s));
  EXPECT_EQ(shared.carried("b"), 4u);
  for (const auto& tunnel : of_b) {
    write_all(tunnel.fd(), "still here");
    EXPECT_EQ(read_bytes(tunnel.fd(), 10), "still here");
  }
}

// Each connection on one of the given event loops, on a strand of it.
TEST_F(ProxyTest, ServesOnWorkerLoops) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  std::vector<std::unique_ptr<Loop>> loops;
  Options options = options_for({upstream.port()});
  for (int i = 0; i < 3; ++i) {
    loops.push_back(std::make_unique<Loop>(1));
    options.workers.push_back(loops.back()->executor());
  }
  auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {}, std::move(options));
  ASSERT_TRUE(started);
  auto pass = started->open("s1");
  ASSERT_TRUE(pass);
  std::vector<Socket> tunnels;
  for (int i = 0; i < 6; ++i) {
    tunnels.push_back(dial(started->address().port()));
    write_all(tunnels.back().fd(),
              "CONNECT echo.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + credentials(*pass) + "\r\n");
    EXPECT_EQ(read_bytes(tunnels.back().fd(), established.size()), established);
  }
  started->lock("s1");
  for (const auto& tunnel : tunnels) EXPECT_TRUE(closed_within(tunnel.fd(), 5s));
}

// A lock while the session's tunnels are being opened on every loop, on loops of the
// proxy's own and on strands of workers that two threads run: none of them stays
// open, whether the lock found it filed, it was filed after the lock and refused, or
// it was refused before its dial. The lock and the filing race: run it many times
// under load (ctest --repeat until-fail:50).
TEST_F(ProxyTest, ALockWhileTheSessionsTunnelsOpenLeavesNoneOpen) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  for (const bool on_workers : {false, true}) {
    SCOPED_TRACE(on_workers ? "on workers" : "on loops of its own");
    std::vector<std::unique_ptr<Loop>> workers;
    Options options = options_for({upstream.port()});
    options.loops = 4;
    if (on_workers) {
      for (int i = 0; i < 2; ++i) {
        workers.push_back(std::make_unique<Loop>(2));
        options.workers.push_back(workers.back()->executor());
      }
    }
    auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {}, std::move(options));
    ASSERT_TRUE(started);
    auto pass = started->open("a");
    ASSERT_TRUE(pass);
    const auto request = "CONNECT echo.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + credentials(*pass) +
                         "\r\n";
    const int accepted_before = upstream.accepted();

    // Each client opens tunnels without waiting for the answers, so that many are on
    // their way through the proxy when the lock comes, and goes on for a few after it.
    constexpr int clients = 6;
    std::atomic<bool> locked = false;
    std::vector<std::vector<Socket>> opened(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int after_lock = 0; after_lock < 5 && opened[c].size() < 200;) {
          if (locked) ++after_lock;
          opened[c].push_back(dial(started->address().port()));
          write_all(opened[c].back().fd(), request);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    // Once some have reached the upstream.
    const auto until = Clock::now() + 5s;
    while (upstream.accepted() - accepted_before < 16 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    started->lock("a");
    locked = true;
    for (auto& t : threads) t.join();

    for (const auto& of_client : opened) {
      for (const auto& tunnel : of_client) EXPECT_TRUE(closed_within(tunnel.fd(), 5s));
    }
    EXPECT_TRUE(carried_within(*started->shared(), "a", 0, 5s));
  }
}

TEST_F(ProxyTest, StartFailsOnAnAddressInUse) {
  Listener taken([](int) {});
  auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), taken.port()}, {});
  EXPECT_FALSE(started);
  // Nor does it join the shared listeners of another proxy.
  start({80, 443});
  EXPECT_FALSE(Proxy::start({asio::ip::make_address("127.0.0.1"), port()}, {}));
}

// ---- Plain requests.

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> heads;
  std::string last() {
    const std::lock_guard guard(mutex);
    return heads.empty() ? std::string() : heads.back();
  }
};

// An HTTP server that records each request head and answers with a small page.
Listener::Handler page(Recorded& recorded, std::string body) {
  return [&recorded, body](int fd) {
    const auto head = read_head(fd);
    {
      const std::lock_guard guard(recorded.mutex);
      recorded.heads.push_back(head);
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body);
  };
}

TEST_F(ProxyTest, CurlFetchesThroughForward) {
  Recorded recorded;
  Listener web(page(recorded, "hello through the proxy"));
  names.add("web.test", {"127.0.0.1"});
  start({web.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);

  const auto url = "http://web.test:" + std::to_string(web.port()) + "/a/b?c=1";
  const auto ran = run({"curl", "-sS", "--max-time", "10", "--noproxy", "", "-x", proxy_url(*proxy, *pass), url});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "hello through the proxy");

  const auto head = recorded.last();
  EXPECT_TRUE(head.starts_with("GET /a/b?c=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: web.test:" + std::to_string(web.port()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\nConnection: close\r\n\r\n")) << head;
  EXPECT_EQ(names.queries(), std::vector<std::string>{"web.test"});
}

// The agent's web client through the egress proxy: an address as a user pastes it
// reaches the page without its fragment, its blanks and non-ASCII letters
// percent-encoded, and the proxy's own reading of the target keeps that form.
TEST_F(ProxyTest, TheAgentsFetchReachesThePageAsAnAddressBarWritesIt) {
  Recorded recorded;
  Listener web(page(recorded, "the page"));
  names.add("web.test", {"127.0.0.1"});
  start({web.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  asio::io_context io;
  auto client = zarnet_agent::web::Web::make(io.get_executor(), proxy_url(*proxy, *pass), {.timeout = 10s});
  ASSERT_TRUE(client) << client.error().message();

  const auto base = "http://web.test:" + std::to_string(web.port());
  const struct {
    std::string pasted;
    std::string sent;  // the request line's target at the page
  } cases[] = {
      {"/wiki/Stra%C3%9Fe#History", "/wiki/Stra%C3%9Fe"},
      {"/wiki/Stra\xc3\x9f" "e#x", "/wiki/Stra%C3%9Fe"},
      {"/a b?q=c d", "/a%20b?q=c%20d"},
  };
  for (const auto& c : cases) {
    auto fetched = asio::co_spawn(io, (*client)->fetch(base + c.pasted), asio::use_future);
    io.restart();
    io.run();
    const auto got = fetched.get();
    ASSERT_TRUE(got) << c.pasted << ": " << got.error().message();
    EXPECT_EQ(got->text, "the page");
    EXPECT_EQ(got->url, base + c.sent);
    const auto head = recorded.last();
    EXPECT_TRUE(head.starts_with("GET " + c.sent + " HTTP/1.1\r\n")) << c.pasted << ": " << head;
  }
}

TEST_F(ProxyTest, ForwardRewritesOnlyTheHopByHopParts) {
  std::mutex mutex;
  std::string upstream_got;
  Listener web([&](int fd) {
    auto got = read_until(fd, [](const std::string& g) { return g.find("body!") != std::string::npos; });
    {
      const std::lock_guard guard(mutex);
      upstream_got = got;
    }
    write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  names.add("web.test", {"127.0.0.1"});
  start({web.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);

  const auto request = "GET http://WEB.test:" + std::to_string(web.port()) +
                       "/a?b=1#frag HTTP/1.0\r\nHost: web.test\r\nProxy-Connection: keep-alive\r\n" + credentials(*pass) +
                       "Keep-Alive: 300\r\nConnection: keep-alive\r\nX-Raw: \xff\x80\r\nContent-Length: 5\r\n\r\nbody!";
  EXPECT_EQ(exchange(port(), request), "HTTP/1.1 204 No Content\r\n\r\n");
  const std::lock_guard guard(mutex);
  EXPECT_EQ(upstream_got,
            "GET /a?b=1 HTTP/1.1\r\nHost: web.test\r\nX-Raw: \xff\x80\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
            "body!");
}

// ---- Tunnels.

TEST_F(ProxyTest, TunnelAnswersExactlyAndSendsEarlyBytesFirst) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  start({upstream.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);

  // Lower-case "connect" is CONNECT too, and "+" may lead the port.
  const auto client = dial(port());
  write_all(client.fd(), "connect echo.test:+" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" +
                             credentials(*pass) + "\r\nearly bytes");
  const auto first = read_bytes(client.fd(), established.size() + 11);
  EXPECT_EQ(first, std::string(established) + "early bytes");
  write_all(client.fd(), "and more");
  EXPECT_EQ(read_bytes(client.fd(), 8), "and more");
  // A half-close passes on: the echo ends, and so does the tunnel.
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_TRUE(closed_within(client.fd(), 5s));
}

TEST_F(ProxyTest, ReadsAHeadSentOneByteAtATime) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  start({upstream.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  const auto client = dial(port());
  const int on = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto head = "CONNECT echo.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n" + credentials(*pass) + "\r\n";
  for (const char c : head) write_all(client.fd(), std::string_view(&c, 1));
  EXPECT_EQ(read_bytes(client.fd(), established.size()), established);
  write_all(client.fd(), "ping");
  EXPECT_EQ(read_bytes(client.fd(), 4), "ping");
}

TEST_F(ProxyTest, CurlTunnelsTlsThroughConnect) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  const auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tls.test", "-addext",
                         "subjectAltName=DNS:tls.test"});
  ASSERT_EQ(made.status, 0) << made.output;

  Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www", "-naccept", "1"});
  const auto banner = read_until(server.out(), [](const std::string& g) {
    const auto at = g.find("ACCEPT");
    return at != std::string::npos && g.find('\n', at) != std::string::npos;
  });
  std::smatch match;
  ASSERT_TRUE(std::regex_search(banner, match, std::regex("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))) << banner;
  const auto tls_port = static_cast<std::uint16_t>(std::stoi(match[1]));

  names.add("tls.test", {"127.0.0.1"});
  start({tls_port});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  const auto ran = run({"curl", "-sS", "--max-time", "10", "--noproxy", "", "-p", "--cacert", cert, "-x",
                        proxy_url(*proxy, *pass),
                        "https://tls.test:" + std::to_string(tls_port) + "/"});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("s_server"), std::string::npos) << ran.output;
  EXPECT_EQ(names.queries(), std::vector<std::string>{"tls.test"});
}

// ---- git over the proxy.

// Smart HTTP for git: each request runs `git http-backend` as CGI.
Listener::Handler git_backend(std::filesystem::path root) {
  return [root](int fd) {
    auto got = read_head(fd);
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    const auto head = got.substr(0, head_end + 2);
    std::string body = got.substr(head_end + 4);
    std::smatch line;
    const std::string first_line = head.substr(0, head.find("\r\n"));
    if (!std::regex_match(first_line, line, std::regex("(\\w+) ([^ ?]*)(\\?([^ ]*))? HTTP/1\\.1"))) return;
    const auto field = [&](const std::string& name) -> std::string {
      std::smatch m;
      if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
      return "";
    };
    if (!field("Content-Length").empty()) {
      const auto length = std::stoul(field("Content-Length"));
      body += read_until(fd, [&](const std::string& g) { return body.size() + g.size() >= length; });
    } else if (field("Transfer-Encoding") == "chunked") {
      std::string raw = body + read_until(fd, [](const std::string& g) { return g.ends_with("0\r\n\r\n"); });
      body.clear();
      for (std::size_t at = 0;;) {
        const auto size_end = raw.find("\r\n", at);
        const auto size = std::stoul(raw.substr(at, size_end - at), nullptr, 16);
        if (size == 0) break;
        body += raw.substr(size_end + 2, size);
        at = size_end + 2 + size + 2;
      }
    }
    TempDir scratch;
    const auto input = scratch.path() / "in";
    std::ofstream(input, std::ios::binary) << body;
    const std::string script = "exec git http-backend < \"$BODY_FILE\"";
    auto ran = run({"sh", "-c", script},
                   {"GIT_PROJECT_ROOT=" + root.string(), "GIT_HTTP_EXPORT_ALL=1", "REQUEST_METHOD=" + line[1].str(),
                    "PATH_INFO=" + line[2].str(), "QUERY_STRING=" + line[4].str(),
                    "CONTENT_TYPE=" + field("Content-Type"), "CONTENT_LENGTH=" + std::to_string(body.size()),
                    "HTTP_CONTENT_ENCODING=" + field("Content-Encoding"), "GIT_PROTOCOL=" + field("Git-Protocol"),
                    "BODY_FILE=" + input.string(), "GIT_CONFIG_NOSYSTEM=1"});
    // CGI output: header lines, an empty line, the body.
    const auto split = ran.output.find("\r\n\r\n");
    if (split == std::string::npos) return;
    auto cgi_head = ran.output.substr(0, split + 2);
    const auto cgi_body = ran.output.substr(split + 4);
    std::string status = "200 OK";
    std::smatch m;
    if (std::regex_search(cgi_head, m, std::regex("Status: ([^\r]*)\r\n"))) status = m[1];
    write_all(fd, "HTTP/1.1 " + status + "\r\n" + cgi_head + "Content-Length: " + std::to_string(cgi_body.size()) +
                      "\r\nConnection: close\r\n\r\n" + cgi_body);
  };
}

TEST_F(ProxyTest, GitClonesThroughTheProxy) {
  TempDir dir;
  const auto home = "HOME=" + dir.path().string();
  const std::vector<std::string> env = {home, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "NO_PROXY=", "no_proxy="};
  const auto work = (dir.path() / "work").string();
  const auto repo = (dir.path() / "repo.git").string();
  ASSERT_EQ(run({"git", "init", "-q", "-b", "main", work}, env).status, 0);
  std::ofstream(std::filesystem::path(work) / "README") << "cloned through the egress proxy\n";
  ASSERT_EQ(run({"git", "-C", work, "add", "README"}, env).status, 0);
  ASSERT_EQ(run({"git", "-C", work, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"}, env)
                .status,
            0);
  ASSERT_EQ(run({"git", "clone", "-q", "--bare", work, repo}, env).status, 0);

  Listener server(git_backend(dir.path()));
  names.add("git.test", {"127.0.0.1"});
  start({server.port()});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);

  const auto dest = (dir.path() / "clone").string();
  const auto cloned = run({"git", "-c", "http.proxy=" + proxy_url(*proxy, *pass), "clone", "-q",
                           "http://git.test:" + std::to_string(server.port()) + "/repo.git", dest},
                          env);
  ASSERT_EQ(cloned.status, 0) << cloned.output;
  std::ifstream readme(std::filesystem::path(dest) / "README");
  std::string text;
  std::getline(readme, text);
  EXPECT_EQ(text, "cloned through the egress proxy");
}

// ---- Refusals.

TEST_F(ProxyTest, RefusesWhatItMustNotCarry) {
  Listener web(echo);
  names.add("web.test", {"127.0.0.1"});
  names.add("private.test", {"10.0.0.1", "fd00::1"});
  names.add("closed.test", {"127.0.0.1"});
  const auto closed_port = [] {
    Listener gone([](int) {});
    return gone.port();
  }();
  start({web.port(), 443, closed_port});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  const auto web_port = std::to_string(web.port());
  const auto with = credentials(*pass);

  struct Case {
    std::string request;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"CONNECT web.test:" + web_port + " HTTP/1.1\r\n\r\n", Credentials{}},
      {"CONNECT web.test:" + web_port + " HTTP/1.1\r\nProxy-Authorization: basic " +
           zarnet_platform::base64::encode("session:" + pass->password().expose()) + "\r\n\r\n",
       Credentials{}},
      {"CONNECT web.test:" + web_port + " HTTP/1.1\r\nProxy-Authorization: Basic " +
           zarnet_platform::base64::encode("user:" + pass->password().expose()) + "\r\n\r\n",
       Credentials{}},
      {"CONNECT web.test HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test: HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test:+ HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test:-1 HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test:4x3 HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test:65536 HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"CONNECT web.test:22 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Port}},
      {"CONNECT private.test:443 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Address}},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Address}},
      {"CONNECT [fe80::1%lo]:443 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Address}},
      {"CONNECT [fe80::1%1]:443 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Address}},
      {"CONNECT [2606:4700::1%eth0]:443 HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Address}},
      {"CONNECT [fe80::1%]:443 HTTP/1.1\r\n" + with + "\r\n", Unreachable{}},
      {"CONNECT nowhere.test:443 HTTP/1.1\r\n" + with + "\r\n", Unreachable{}},
      {"CONNECT closed.test:" + std::to_string(closed_port) + " HTTP/1.1\r\n" + with + "\r\n", Unreachable{}},
      {"CONNECT bad%zz.test:443 HTTP/1.1\r\n" + with + "\r\n", Unreachable{}},
      {"GET https://web.test/ HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"GET /a/path HTTP/1.1\r\nHost: web.test\r\n" + with + "\r\n", BadRequest{}},
      {"GET http://u:p@web.test:" + web_port + "/ HTTP/1.1\r\n" + with + "\r\n", BadRequest{}},
      {"GET http://web.test:22/ HTTP/1.1\r\n" + with + "\r\n", Egress{EgressReason::Port}},
      {"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", BadRequest{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(port(), c.request), answer(c.refusal)) << c.request;
  }
  // Address literals never went to the resolver.
  for (const auto& query : names.queries()) EXPECT_TRUE(query.ends_with(".test")) << query;
}

TEST_F(ProxyTest, OddSpellingsOfLoopbackNeverReachASocket) {
  // A server on loopback at a web port: the default rule must keep every spelling
  // of its address from it.
  Listener local(echo);
  start({local.port()}, {}, public_address);
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  const auto p = std::to_string(local.port());
  const std::vector<std::string> targets = {
      "CONNECT 127.0.0.1:" + p,       "CONNECT 0.0.0.0:" + p,          "CONNECT 127.1:" + p,
      "CONNECT 2130706433:" + p,      "CONNECT 0x7f.1:" + p,           "CONNECT 0177.0.0.1:" + p,
      "CONNECT 127.0.0.1.:" + p,      "CONNECT [::ffff:127.0.0.1]:" + p, "CONNECT [::1]:" + p,
      "CONNECT ::1:" + p,             "CONNECT [::]:" + p,             "CONNECT 127%2e0.0.1:" + p,
      "GET http://127.1:" + p + "/",  "GET http://0x7f.1:" + p + "/",  "GET http://2130706433:" + p + "/",
      "GET http://[::ffff:127.0.0.1]:" + p + "/", "GET http://0:" + p + "/", "GET http://%31%32%37.1:" + p + "/",
  };
  for (const auto& target : targets) {
    EXPECT_EQ(exchange(port(), target + " HTTP/1.1\r\n" + credentials(*pass) + "\r\n"),
              answer(Egress{EgressReason::Address}))
        << target;
  }
  EXPECT_TRUE(names.queries().empty());
  EXPECT_EQ(local.accepted(), 0);
}

TEST(ProxyDefaults, TheSystemResolverAndThePublicRuleRefuseLocalhost) {
  // Nothing injected: the name goes to the system's resolver (the hosts file has
  // localhost), and the product's rule refuses what it names.
  // Nor loops: one of the proxy's own per core.
  auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {});
  ASSERT_TRUE(started) << started.error().message();
  auto pass = started->open("s1");
  ASSERT_TRUE(pass);
  const auto port = started->address().port();
  const std::vector<std::string> requests = {
      "CONNECT localhost:443 HTTP/1.1\r\n",
      "GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\n",
  };
  // Twice round: the proxy keeps serving after every refusal.
  for (int round = 0; round < 2; ++round) {
    for (const auto& request : requests) {
      EXPECT_EQ(proxy_peers::exchange(port, request + credentials(*pass) + "\r\n"), answer(Egress{EgressReason::Address}))
          << request;
    }
  }
}

TEST_F(ProxyTest, ClosesAClientThatSaysNothing) {
  start({80, 443});
  const auto silent = dial(port());
  const auto began = Clock::now();
  EXPECT_EQ(read_to_end(silent.fd(), 5s), "");
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_GE(Clock::now() - began, 250ms);

  // A client that sends only part of its head is closed the same way.
  const auto slow = dial(port());
  write_all(slow.fd(), "CONNECT web.test:443 HTTP/1.1\r\n");
  EXPECT_EQ(read_to_end(slow.fd(), 5s), "");
}

TEST_F(ProxyTest, HoldsTheHeadLimitsOnTheWire) {
  start({80, 443});
  std::string many = "CONNECT web.test:443 HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += "X-F: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(exchange(port(), many + "\r\n"), answer(BadRequest{}));

  const std::string huge = "CONNECT web.test:443 HTTP/1.1\r\nX-Long: " + std::string(20'000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(port(), huge), answer(BadRequest{}));

  // The client closing before its head is complete.
  const auto half = dial(port());
  write_all(half.fd(), "CONNECT web.test:443 HTTP/1.1\r\n");
  ::shutdown(half.fd(), SHUT_WR);
  EXPECT_EQ(read_to_end(half.fd()), answer(BadRequest{}));
}

// A dial that is never answered ends at the dial's limit, counted from the dial's
// start, on the one deadline that the head's shorter limit started.
TEST_F(ProxyTest, ADialNeverAnsweredEndsAtItsOwnLimit) {
  // A listener whose accept queue is full drops the SYNs of every further connection.
  Socket full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(full.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full.fd(), 0), 0);
  ASSERT_EQ(::getsockname(full.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto silent_port = ntohs(address.sin_port);
  std::vector<Socket> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);

  names.add("silent.test", {"127.0.0.1"});
  Options options = options_for({silent_port});
  options.limits.head = 300ms;
  options.limits.dial = 800ms;
  options.loops = 2;
  auto started = Proxy::start({asio::ip::make_address("127.0.0.1"), 0}, {}, std::move(options));
  ASSERT_TRUE(started);
  auto pass = started->open("s1");
  ASSERT_TRUE(pass);
  const auto began = Clock::now();
  EXPECT_EQ(exchange(started->address().port(),
                     "CONNECT silent.test:" + std::to_string(silent_port) + " HTTP/1.1\r\n" + credentials(*pass) + "\r\n"),
            answer(Unreachable{}));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 4s);
}

// ---- Locks on carried connections.

TEST_F(ProxyTest, LockCutsTheSessionsTunnelAtOnceAndRefusesBeforeAnyLookup) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  names.add("trusted.test", {"127.0.0.1"});
  start({upstream.port()}, {"Trusted.Test"});
  auto a = proxy->open("a");
  auto b = proxy->open("b");
  ASSERT_TRUE(a && b);
  const auto up = std::to_string(upstream.port());

  // Session a's tunnel, held open by socat.
  Child socat({"socat", "-t", "0.01", "STDIO", "PROXY:127.0.0.1:echo.test:" + up + ",proxyport=" + std::to_string(port()) +
                                     ",proxyauth=session:" + a->password().expose()});
  write_all(socat.in(), "ping\n");
  const auto echoed = read_bytes(socat.out(), 5);
  ASSERT_EQ(echoed, "ping\n") << read_to_end(socat.out(), 1s);

  // Session b's tunnel, and session a's tunnel to a trusted host.
  const auto open_tunnel = [&](const Pass& pass, const std::string& host) {
    auto client = dial(port());
    write_all(client.fd(), "CONNECT " + host + ":" + up + " HTTP/1.1\r\n" + credentials(pass) + "\r\n");
    EXPECT_EQ(read_bytes(client.fd(), established.size()), established);
    return client;
  };
  const auto of_b = open_tunnel(*b, "echo.test");
  const auto trusted = open_tunnel(*a, "trusted.test");

  const auto queries_before = names.queries().size();
  const auto locked_at = Clock::now();
  proxy->lock("a");
  ASSERT_TRUE(socat.wait(5s)) << "the tunnel stayed open";
  EXPECT_LT(Clock::now() - locked_at, 2s);

  for (const auto* tunnel : {&of_b, &trusted}) {
    write_all(tunnel->fd(), "still here");
    EXPECT_EQ(read_bytes(tunnel->fd(), 10), "still here");
  }

  // The next request of a: refused before its name is looked up; trusted hosts stay.
  EXPECT_EQ(exchange(port(), "CONNECT echo.test:" + up + " HTTP/1.1\r\n" + credentials(*a) + "\r\n"),
            answer(Egress{EgressReason::Locked}));
  EXPECT_EQ(exchange(port(), "CONNECT unknown.test:" + up + " HTTP/1.1\r\n" + credentials(*a) + "\r\n"),
            answer(Egress{EgressReason::Locked}));
  EXPECT_EQ(names.queries().size(), queries_before);
  const auto again = open_tunnel(*a, "trusted.test");
  write_all(again.fd(), "trusted");
  EXPECT_EQ(read_bytes(again.fd(), 7), "trusted");
}

// ---- The egress check.

TEST_F(ProxyTest, AsksTheCheckOncePerUntrustedRequest) {
  Listener upstream(echo);
  names.add("echo.test", {"127.0.0.1"});
  names.add("trusted.test", {"127.0.0.1"});
  start({upstream.port()}, {"trusted.test"});
  auto pass = proxy->open("s1");
  ASSERT_TRUE(pass);
  const auto up = std::to_string(upstream.port());

  // No check installed: only the lock set answers.
  EXPECT_FALSE(loop.run(proxy->shared()->closed("s1")));

  std::mutex mutex;
  std::vector<std::string> asked;
  std::atomic<bool> locked_answer = false;
  proxy->check_with([&](std::string session) -> asio::awaitable<bool> {
    {
      const std::lock_guard guard(mutex);
      asked.push_back(session);
    }
    co_return locked_answer.load();
  });
  const auto tunnel = [&](const std::string& host) {
    auto client = dial(port());
    write_all(client.fd(), "CONNECT " + host + ":" + up + " HTTP/1.1\r\n" + credentials(*pass) + "\r\n");
    return client;
  };
  const auto open = tunnel("echo.test");
  EXPECT_EQ(read_bytes(open.fd(), established.size()), established);
  const auto to_trusted = tunnel("trusted.test");
  EXPECT_EQ(read_bytes(to_trusted.fd(), established.size()), established);
  {
    const std::lock_guard guard(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"s1"});
  }

  // A locked answer refuses the request, but is not kept: the open tunnel goes on.
  locked_answer = true;
  const auto refused = tunnel("echo.test");
  EXPECT_EQ(read_to_end(refused.fd()), answer(Egress{EgressReason::Locked}));
  EXPECT_FALSE(proxy->shared()->is_locked("s1"));
  write_all(open.fd(), "on");
  EXPECT_EQ(read_bytes(open.fd(), 2), "on");

  // A second check replaces the first; one that does not answer in time is a lock.
  std::atomic<int> slow_calls = 0;
  proxy->check_with([&](std::string) -> asio::awaitable<bool> {
    ++slow_calls;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return false;
  });
  const auto began = Clock::now();
  EXPECT_EQ(read_to_end(tunnel("echo.test").fd()), answer(Egress{EgressReason::Locked}));
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_EQ(slow_calls, 1);
  const std::lock_guard guard(mutex);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ProxyTest, EgressCheckAsksAtOnceAndCountsFailureAsLocked) {
  std::vector<WatchQuery> queries;
  std::optional<bool> server_says;
  const auto check = egress_check([&](WatchQuery query) -> asio::awaitable<std::optional<bool>> {
    queries.push_back(query);
    co_return server_says;
  });
  server_says = false;
  EXPECT_FALSE(loop.run(check("s1")));
  server_says = true;
  EXPECT_TRUE(loop.run(check("s1")));
  server_says = std::nullopt;
  EXPECT_TRUE(loop.run(check("s2")));
  ASSERT_EQ(queries.size(), 3u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.wait_ms, 0u);
    EXPECT_FALSE(q.egress_locked);
  }
  EXPECT_EQ(queries[2].session, "s2");
}

}  // namespace
