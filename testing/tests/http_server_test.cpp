/*
 * Tests a scriptable HTTP server from the client's side. A raw socket is used where exact bytes or
 * the moment of hanging up matter, and curl where ordinary client behaviour is enough. The tests
 * cover how requests are recorded, which answer wins when several match, connection reuse, held
 * requests and TLS. Requests are handled outside the test's own flow, so checks on held ones wait
 * with a limit instead of looking once.
 */
#include "zarnet_testing/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;
using zarnet_testing::Header;
using zarnet_testing::Headers;
using zarnet_testing::Hold;
using zarnet_testing::HttpServer;
using zarnet_testing::Request;
using zarnet_testing::Response;

// A bare TCP client, so the test controls every byte it sends.
class RawClient {
public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { close(); }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that the check reports,
    // instead of a SIGPIPE that would end the test process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Reads until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (true) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close by the server and a negative value is an error; both end the
      // reading and keep what came before.
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes close() repeatable. A test may hang up early and the
    // destructor then calls it again; closing the old number twice could hit a descriptor opened
    // since.
    fd_ = -1;
  }

private:
  int fd_;
};

std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The second value is the wait status from pclose. Zero means that the command exited
  // successfully, and other values are not plain exit codes.
  return {out, ::pclose(p)};
}

TEST(HttpServer, RecordsHeadersAsSentAndAnswersAsScripted) {
  HttpServer server;
  server.answer("/v1/x", Response{.status = 418,
                                  .reason = "Short And Stout",
                                  .headers = {{"X-One", "1"}, {"x-two", "2"}},
                                  .body = "tea"});
  RawClient client{server.port()};
  // The request asks for the connection to be closed. Otherwise it would stay open after the
  // answer and read_all would keep waiting for more.
  client.send(
      "POST /v1/x?q=1 HTTP/1.1\r\nHost: h\r\nX-Case: A\r\nx-case: b\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nabc");
  const auto answer = client.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 418 Short And Stout\r\n")) << answer;
  // Header names must keep their spelling and order, with nothing put between the two.
  EXPECT_NE(answer.find("X-One: 1\r\nx-two: 2\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntea")) << answer;

  ASSERT_EQ(server.request_count(), 1u);
  const Request r = server.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/x?q=1");
  EXPECT_EQ(r.path(), "/v1/x");
  EXPECT_EQ(r.body, "abc");
  // Names that differ just in case stay separate entries in the recorded list, in the order sent.
  EXPECT_EQ(r.headers, (Headers{{"Host", "h"},
                                {"X-Case", "A"},
                                {"x-case", "b"},
                                {"Content-Length", "3"},
                                {"Connection", "close"}}));
  // Lookup ignores case and returns the first match, so the later "b" is reachable through the
  // list alone.
  EXPECT_EQ(r.header("x-CASE"), "A");
  EXPECT_EQ(r.header("Accept"), std::nullopt);
}

TEST(HttpServer, RoutesInOrderOfPrecedence) {
  HttpServer server;
  // Each handler echoes part of the request, so the body of the answer tells which route was
  // chosen.
  server.route("GET", "/a/*", [](const Request& r) { return Response{.body = "prefix " + r.path()}; });
  server.route("POST", "/a/b", [](const Request& r) { return Response{.body = "post " + r.body}; });
  server.once("/a/b", Response{.status = 503});
  server.once("/a/b", Response{.status = 201});

  struct Case {
    std::string curl_args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"-d hi /a/b", "503 "},          // queued answers first, in order
      {"-d hi /a/b", "201 "},
      {"-d hi /a/b", "200 post hi"},   // then the route for the method
      {"/a/b", "200 prefix /a/b"},     // GET falls to the prefix route
      {"/a/c/d?x", "200 prefix /a/c/d"},
      {"/b", "404 no route"},
  };
  // The cases depend on each other's order, because the first two use up the queued answers.
  for (const auto& c : cases) {
    // The last space separates curl's options from the path: "-d hi /a/b" gives "-d hi" and
    // "/a/b". Without a space the whole text is the path and curl sends a GET.
    const auto space = c.curl_args.rfind(' ');
    const auto path = space == std::string::npos ? c.curl_args : c.curl_args.substr(space + 1);
    const auto args = space == std::string::npos ? "" : c.curl_args.substr(0, space);
    const auto [out, status] =
        run("curl -s -w ' %{http_code}' " + args + " '" + server.url(path) + "'");
    EXPECT_EQ(status, 0);
    // curl prints the body, then the code: reorder to "code body".
    const auto code = out.substr(out.size() - 3);
    // The write-out adds four characters, a space and three digits. From "post hi 200" the last
    // three give "200" and dropping four leaves "post hi". An empty body leaves nothing before the
    // space, which gives "503 ".
    const auto body = out.substr(0, out.size() - 4);
    EXPECT_EQ(code + " " + body, c.expected) << c.curl_args;
  }
}

TEST(HttpServer, KeepsConnectionsAliveAndCountsThem) {
  HttpServer server;
  server.answer("/x", Response{.body = "ok"});
  // One curl process given two addresses reuses its connection when the server keeps it open; two
  // separate processes would connect twice and prove nothing.
  const auto [out, status] = run("curl -s '" + server.url("/x") + "' '" + server.url("/x") + "'");
  EXPECT_EQ(out, "okok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpServer, HoldReportsWhenTheClientGoesAway) {
  HttpServer server;
  server.answer("/poll", Hold{});
  RawClient client{server.port()};
  // The empty body is declared with a length of zero, so the request is complete and the server is
  // waiting by choice, not for more bytes.
  client.send("POST /poll HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(server.wait_requests(1, 2s));
  // The request is recorded before the hold starts; wait for the hold itself.
  for (int i = 0; i < 200 && server.holds_open() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.holds_open(), 1u);
  EXPECT_EQ(server.holds_closed(), 0u);
  client.close();
  // The server learns of the hang-up some time after the socket closes, so the test waits up to
  // two seconds.
  EXPECT_TRUE(server.wait_holds_closed(1, 2s));
  EXPECT_EQ(server.holds_open(), 0u);
}

TEST(HttpServer, ServesTlsWithATestCaLeaf) {
  zarnet_testing::TestCa ca;
  HttpServer server{{.tls = ca.leaf()}};
  server.answer("/x", Response{.body = "secure"});
  EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
  const auto trusted = run("curl -s --cacert " + ca.ca_file().string() + " " + server.url("/x"));
  EXPECT_EQ(trusted, (std::pair<std::string, int>{"secure", 0}));
  const auto untrusted = run("curl -s " + server.url("/x"));
  // Without the CA file curl rejects the certificate and ends the handshake before sending a
  // request, so the count below stays at one.
  EXPECT_NE(untrusted.second, 0);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
