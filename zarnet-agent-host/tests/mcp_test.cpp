/*
 * Drives the MCP server over real loopback sockets and compares its answers byte for byte, then
 * does the same through the host program's `mcp` mode. The socket tests are coroutines that make a
 * session record, start the server on it and connect a Peer, which has to send the token line
 * before its first message. Tool calls land in test tools that write to Calls, so a test can check
 * both what came back on the wire and what ran, in which order. The proxy tests that need a server
 * run it on a second thread, since waiting for the child process blocks the test's own.
 */
#include "zarnet_agent_host/mcp.hpp"

#include "child.hpp"
#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_client/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <future>
#include <thread>
#include <vector>

namespace zarnet_agent_host::mcp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Servers;

// What the test's tools did, in order.
struct Calls {
  std::vector<std::string> seen;  // "name arguments" per call, then "name done" for slow
};

// Suspends only this coroutine, not the thread, so other connections are served in the meantime.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts from the agent's toolbox and replaces its list and its runner. The runner keeps a
// reference to calls, which must outlive each session record that holds these tools.
zarnet_agent::session::Toolbox test_tools(Calls& calls) {
  auto tools = zarnet_agent::session::Toolbox::agent_tools();
  // Lists two tools only, while the runner takes any name: the tests also call slow and broken,
  // which tools/list does not show.
  tools.specs = [](bool, const std::optional<zarnet_agent::code::Code>&) {
    const auto schema = Json::parse(R"({"properties":{"q":{"type":"string"}},"type":"object"})");
    return std::vector<zarnet_agent::model::ToolSpec>{
        {.parameters = schema, .name = "echo", .description = "Say it back."},
        {.parameters = schema, .name = "ask_people", .description = "Ask and wait."},
    };
  };
  tools.run = [&calls](std::string name, zarnet_agent::place::Place& place, Json arguments,
                       bool vision) -> asio::awaitable<zarnet_agent::tools::Outcome> {
    // Written before the tool does its work, so the record shows the order of starts. A call of
    // echo without arguments gives "echo {}"; the suffix would make the comparison fail if a call
    // came with vision on.
    calls.seen.push_back(name + " " + arguments.dump() + (vision ? " pictures" : ""));
    if (name == "slow") {
      // Leaves a gap of 100 ms in which a second call would write its start if calls could
      // overlap.
      co_await pause(100ms);
      calls.seen.push_back(name + " done");
    }
    // Asks for a wait by way of the place; the server is expected to move this text into the
    // session's waiting field and clear it here.
    if (name == "ask_people") place.wait_text = "Waiting for an answer from Ada.";
    if (name == "broken") {
      // The text goes to the client, and the activity goes to the session's list of work.
      co_return zarnet_agent::tools::Outcome{.text = "failed: it broke", .activity = "broken: failed", .failed = true};
    }
    co_return zarnet_agent::tools::Outcome{.text = "said " + arguments.dump(), .activity = name + ": done"};
  };
  return tools;
}

// A session's shared record on the fake chat server, with the test's tools.
asio::awaitable<std::shared_ptr<session::Shared>> shared_on(Servers& s, Calls& calls) {
  auto shared = co_await testing::shared_on(s);
  // A null record is passed on as it is, and each caller asserts on it before starting the server.
  if (shared) shared->tools = test_tools(calls);
  co_return shared;
}

// A raw client of the server.
class Peer {
public:
  explicit Peer(asio::any_io_executor ex) : socket_(ex) {}

  asio::awaitable<void> connect(const std::string& addr) {
    const auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    co_await socket_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  }
  // Takes the bytes by value so that they stay in the coroutine's frame until the whole write is
  // done; the buffer only points at them.
  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }
  // The end of what this side sends.
  asio::awaitable<void> end() {
    // Closes the sending direction only, so answers can still be read afterwards.
    socket_.shutdown(tcp::socket::shutdown_send);
    co_return;
  }
  // The next line; "EOF" at the end of the stream.
  asio::awaitable<std::string> line() {
    boost::system::error_code ec;
    // The error is caught in ec because the end of the stream is an expected outcome here, not an
    // exception.
    const std::size_t n = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                                                          asio::redirect_error(asio::use_awaitable, ec));
    // Any read error counts as the end, a reset as well as an orderly close. Leftover bytes are
    // added to the text, so a half-sent answer does not compare equal to "EOF".
    if (ec) co_return buffer_.empty() ? std::string("EOF") : "EOF after " + buffer_;
    // One read may bring in more than a line, and n counts up to and including the line end. With
    // "a\nb\n" in the buffer n is 2: "a" is returned and "b\n" stays for the next call.
    std::string out = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    co_return out;
  }

private:
  tcp::socket socket_;
  std::string buffer_;
};

// A request may hold several lines, but exactly one answer line is read for it.
struct Exchange {
  std::string request;
  std::string answer;
};

// Built outside the coroutine: g++ 12 cannot keep a braced list of texts in its frame.
std::vector<Exchange> exchanges_table() {
  // Blank lines, JSON that is not an object and a call without an id get no answer; an unwanted
  // one would shift each later comparison by a line. An id of null does count as an id. A protocol
  // version is echoed when it is a non-empty string; a number, an empty string or none at all
  // gives 2025-06-18. Keys stand in alphabetical order because the JSON library sorts them, so new
  // rows must be written that way too.
  return {
      {"\n  \n{", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([1,2] )" "\n7\n" R"({"method":"tools/call","params":{"name":"echo"}})" "\n"
       R"({"method":"ping","id":1})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":"a"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":null})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"initialize","id":2,"params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"zarnet","version":"0.0.0"}}})"},
      {R"({"method":"initialize","id":3,"params":{"protocolVersion":7}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zarnet","version":"0.0.0"}}})"},
      {R"({"method":"initialize","id":4,"params":{"protocolVersion":""}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zarnet","version":"0.0.0"}}})"},
      {R"({"method":"initialize","id":4})",
       R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zarnet","version":"0.0.0"}}})"},
      {R"({"method":"Tools/list","id":5})", R"({"error":{"code":-32601,"message":"no such method: Tools/list"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"result":{}})", R"({"error":{"code":-32601,"message":"no such method: "},"id":6,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","id":7})", R"({"error":{"code":-32602,"message":"give the tool's name"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","id":8,"params":{"name":3}})", R"({"error":{"code":-32602,"message":"give the tool's name"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/list","id":9})",
       R"({"id":9,"jsonrpc":"2.0","result":{"tools":[{"description":"Say it back.","inputSchema":{"properties":{"q":{"type":"string"}},"type":"object"},"name":"echo"},{"description":"Ask and wait.","inputSchema":{"properties":{"q":{"type":"string"}},"type":"object"},"name":"ask_people"}]}})"},
      {R"({"method":"tools/call","id":10,"params":{"name":"echo"}})",
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"said {}","type":"text"}],"isError":false}})"},
      {R"({"method":"tools/call","id":11,"params":{"name":"broken","arguments":[1]}})",
       R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"failed: it broke","type":"text"}],"isError":true}})"},
  };
}

// The token in the wrong case, a valid message with no token before it, and an empty line.
std::vector<std::string> wrong_firsts(const std::string& upper_token) {
  return {upper_token + "\n", "{\"id\":1,\"method\":\"ping\"}\n", "\n"};
}

// What the table's two runnable calls leave behind. Missing arguments reach the tool as {}, and an
// array is handed on unchanged.
const std::vector<std::string> first_calls = {"echo {}", "broken [1]"};
const std::vector<std::string> first_work = {"echo: done", "broken: failed"};
// If the two calls overlapped, both starts would come before the first "done".
const std::vector<std::string> one_after_the_other = {R"(slow {"n":1})", "slow done", R"(slow {"n":2})", "slow done"};

asio::awaitable<void> wire(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  Calls calls;
  auto shared = co_await shared_on(*s, calls);
  CO_ASSERT(shared != nullptr);
  auto server = co_await start(shared);
  CO_ASSERT(server.has_value());
  EXPECT_EQ(server->token.size(), 32u);
  EXPECT_TRUE(server->addr.starts_with("127.0.0.1:"));

  // Wrong first lines: closed without a byte.
  std::string upper = server->token;
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each wrong line needs a fresh connection, since the server closes the one it came on.
  for (const std::string& first : wrong_firsts(upper)) {
    Peer wrong(ex);
    co_await wrong.connect(server->addr);
    co_await wrong.send(first);
    EXPECT_EQ(co_await wrong.line(), "EOF") << first;
  }

  Peer peer(ex);
  co_await peer.connect(server->addr);
  // Spaces around the token and a carriage return before the line end are accepted.
  co_await peer.send("  " + server->token + " \r\n");
  const auto exchanges = exchanges_table();
  for (const auto& e : exchanges) {
    co_await peer.send(e.request + "\n");
    // Reading one answer before sending the next request keeps a mismatch tied to the row that
    // caused it.
    EXPECT_EQ(co_await peer.line(), e.answer) << e.request;
  }
  // The call without an id ran no tool; the others ran without pictures.
  EXPECT_EQ(calls.seen, first_calls);
  {
    // State is shared with the server's tool calls, so it is read under the session's lock. The
    // block lets go of the lock before the next request is sent.
    auto held = co_await shared->lock.lock();
    // Only calls that reached a tool leave an entry, the failing one too; requests refused for a
    // missing name leave none.
    EXPECT_EQ(shared->state.work, first_work);
    EXPECT_FALSE(shared->state.waiting.has_value());
  }

  // A call that leaves the session waiting wakes the turn once.
  co_await peer.send(R"({"method":"tools/call","id":12,"params":{"name":"ask_people","arguments":{}}})" "\n");
  co_await peer.line();
  {
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.waiting, std::optional<std::string>("Waiting for an answer from Ada."));
    // The text has been taken out of the place, so a later call does not find it there and count
    // as a new wait.
    EXPECT_FALSE(shared->state.place.wait_text.has_value());
  }
  // The call has already been answered by now, so the notification must have been kept for this
  // late waiter.
  auto woke = co_await zarnet_platform::async::timeout(1s, shared->notify.wait());
  EXPECT_TRUE(woke);
  co_await peer.send(R"({"method":"tools/call","id":13,"params":{"name":"echo","arguments":{}}})" "\n");
  co_await peer.line();
  // The session is still waiting after the echo call, but no new wait began. The timeout therefore
  // has to run out, which shows that the first wake was the only one.
  EXPECT_FALSE(co_await zarnet_platform::async::timeout(100ms, shared->notify.wait()));
  {
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.waiting, std::optional<std::string>("Waiting for an answer from Ada."));
  }

  // Two connections' calls run one after the other.
  calls.seen.clear();
  // The record was emptied just above, so the comparison at the end sees the two slow calls alone.
  Peer other(ex);
  co_await other.connect(server->addr);
  co_await other.send(server->token + "\n");
  co_await peer.send(R"({"method":"tools/call","id":14,"params":{"name":"slow","arguments":{"n":1}}})" "\n");
  co_await other.send(R"({"method":"tools/call","id":15,"params":{"name":"slow","arguments":{"n":2}}})" "\n");
  // Both answers must be in before the record is compared; otherwise the second "slow done" could
  // still be absent.
  co_await peer.line();
  co_await other.line();
  EXPECT_EQ(calls.seen, one_after_the_other);
}

TEST(McpServer, TheWireFromTheTable) {
  Servers s;
  zarnet_testing::run([&] { return wire(&s); });
}

// An array nested `depth` levels.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string parse_error = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Left open on purpose: the caller appends a value for params and the closing brace, as in ping +
// "null}".
const std::string ping = R"({"id":1,"method":"ping","params":)";

// Built outside the coroutine, as the table above.
std::vector<std::string> refused_lines() {
  // The second line has the object plus 128 arrays, 129 levels in all. The third holds a text of
  // 16 MiB, 16,777,216 bytes, and passes the line bound through the JSON around it.
  return {nested(100000), ping + nested(128) + "}", ping + '"' + std::string(std::size_t{16} << 20, 'x') + "\"}"};
}

asio::awaitable<void> bounded_lines(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  Calls calls;
  auto shared = co_await shared_on(*s, calls);
  CO_ASSERT(shared != nullptr);
  auto server = co_await start(shared);
  CO_ASSERT(server.has_value());
  Peer peer(ex);
  co_await peer.connect(server->addr);
  co_await peer.send(server->token + "\n");
  // 100,000 levels, one level past the reader's bound and a line past the line bound
  // are each refused as malformed, and the next call is answered.
  const auto refused = refused_lines();
  for (const auto& line : refused) {
    co_await peer.send(line + "\n");
    // The answer's id is null even for the lines that carry id 1, because a refused line is never
    // read as a message. On failure the size is printed, as the line itself can be megabytes long.
    EXPECT_EQ(co_await peer.line(), parse_error) << line.size();
    // Shows that the connection survived and that no remainder of the refused line is taken for a
    // message of its own.
    co_await peer.send(ping + "null}\n");
    EXPECT_EQ(co_await peer.line(), pong);
  }
  // Just at the bound: the object and 127 arrays.
  co_await peer.send(ping + nested(127) + "}\n");
  EXPECT_EQ(co_await peer.line(), pong);

  // A last line without its line end is answered, and then the connection ends.
  Peer last(ex);
  co_await last.connect(server->addr);
  // Token and message travel in one write, so the server must keep what it read past the token
  // line and treat it as the first message.
  co_await last.send(server->token + "\n" + ping + "null}");
  // Without this the server could not tell that the unfinished line is complete and would go on
  // waiting for its end.
  co_await last.end();
  EXPECT_EQ(co_await last.line(), pong);
  EXPECT_EQ(co_await last.line(), "EOF");
}

TEST(McpServer, DeepAndLongLinesAreRefusedAndALastLineIsAnswered) {
  Servers s;
  zarnet_testing::run([&] { return bounded_lines(&s); });
}

asio::awaitable<void> token_bounds(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  Calls calls;
  auto shared = co_await shared_on(*s, calls);
  CO_ASSERT(shared != nullptr);
  auto server = co_await start(shared);
  CO_ASSERT(server.has_value());

  // A token line longer than 4 KiB is closed as soon as it is that long.
  Peer endless(ex);
  co_await endless.connect(server->addr);
  // 4 × 1024 + 1 bytes and no line end, so the server has to close on size alone.
  co_await endless.send(std::string(4097, 'a'));
  EXPECT_EQ(co_await endless.line(), "EOF");

  // Sixteen connections may wait for their token; the seventeenth is closed at once.
  std::vector<std::unique_ptr<Peer>> silent;
  // These connect and send nothing. Holding them in the vector keeps their sockets open, and so
  // their places taken.
  for (int i = 0; i < 16; ++i) {
    silent.push_back(std::make_unique<Peer>(ex));
    co_await silent.back()->connect(server->addr);
  }
  // A connect can complete before the server has accepted it, so this gives the server time to
  // count all sixteen.
  co_await pause(100ms);
  const auto opened = std::chrono::steady_clock::now();
  Peer seventeenth(ex);
  co_await seventeenth.connect(server->addr);
  EXPECT_EQ(co_await seventeenth.line(), "EOF");
  // Well below the ten seconds a silent connection is given, so the close came from the limit on
  // number and not from the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 5s);

  // One that shows its token frees its place for another.
  co_await silent.front()->send(server->token + "\n{\"id\":1,\"method\":\"ping\"}\n");
  // The answer proves that the token was accepted and the place given back before the next
  // connection is opened.
  EXPECT_EQ(co_await silent.front()->line(), pong);
  Peer later(ex);
  co_await later.connect(server->addr);
  co_await later.send(server->token + "\n{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(co_await later.line(), pong);

  // The silent ones are closed ten seconds after they came.
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(co_await silent[i]->line(), "EOF");
  // The loop above starts at 1 because the first connection has shown its token and stays open.
  const auto waited = std::chrono::steady_clock::now() - opened;
  // The clock was started after the 100 ms pause, so ten seconds from connecting measure as about
  // 9.9 here; a lower bound of 10 would fail.
  EXPECT_GT(waited, 9s);
  EXPECT_LT(waited, 15s);
}

TEST(McpServer, TheTokenLineIsBoundedInSizeTimeAndNumber) {
  Servers s;
  zarnet_testing::run([&] { return token_bounds(&s); });
}

// The server on a thread of its own, for the proxy program to reach.
class Background {
public:
  explicit Background(Servers& s) {
    std::promise<std::optional<Server>> ready;
    auto got = ready.get_future();
    // Queued before the thread exists, so the coroutine first runs inside io_.run(). It gets
    // pointers to members, which live as long as this object, and to the promise in this frame,
    // which get() waits on.
    asio::co_spawn(io_, run(&s, &calls_, &ready, &shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    server_ = got.get();
  }
  ~Background() {
    // The work guard would keep the thread running forever, so the context is stopped before the
    // join.
    io_.stop();
    thread_.join();
  }
  const std::optional<Server>& server() const { return server_; }

private:
  static asio::awaitable<void> run(Servers* s, Calls* calls, std::promise<std::optional<Server>>* ready,
                                   std::shared_ptr<session::Shared>* keep) {
    *keep = co_await shared_on(*s, *calls);
    if (!*keep) {
      // The constructor is blocked on this promise, so failure has to set a value as well.
      ready->set_value(std::nullopt);
      co_return;
    }
    auto server = co_await start(*keep);
    ready->set_value(server ? std::optional<Server>(*server) : std::nullopt);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // Declared before shared_ and so destroyed after it, because the tools in that record refer to
  // calls_.
  Calls calls_;
  std::shared_ptr<session::Shared> shared_;
  std::thread thread_;
  std::optional<Server> server_;
};

TEST(McpProxy, RelaysBothWaysAndFinishesAfterItsInputEnds) {
  Servers s;
  Background background(s);
  ASSERT_TRUE(background.server().has_value());
  testing::Child proxy(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                           .env = {{"ZARNET_MCP_ADDR", background.server()->addr},
                                                   {"ZARNET_MCP_TOKEN", background.server()->token}},
                                           .capture_stdout = true});
  // Ends in a carriage return and line feed; the answer below still ends in a line feed alone.
  proxy.write("{\"method\":\"ping\",\"id\":1}\r\n");
  // A last message without a line end, for a tool that takes 100 ms. Input closes right after it,
  // so the proxy must stay until the answer has come back.
  proxy.write("{\"method\":\"tools/call\",\"id\":2,\"params\":{\"name\":\"slow\"}}");
  proxy.close_stdin();
  ASSERT_EQ(proxy.wait(), 0) << proxy.err();
  // Compared whole, so the proxy may add nothing of its own to standard output.
  EXPECT_EQ(proxy.out(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
                         "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"said {}\",\"type\":\"text\"}],"
                         "\"isError\":false}}\n");
}

TEST(McpProxy, ALineOverTheBoundIsAParseErrorAndTheNextIsAnswered) {
  Servers s;
  Background background(s);
  ASSERT_TRUE(background.server().has_value());
  testing::Child proxy(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                           .env = {{"ZARNET_MCP_ADDR", background.server()->addr},
                                                   {"ZARNET_MCP_TOKEN", background.server()->token}},
                                           .capture_stdout = true});
  // One byte more than a message line may hold, in pieces as a pipe carries them.
  const std::string piece(1 << 20, 'x');
  proxy.write("{\"method\":\"ping\",\"id\":\"");
  // Sixteen pieces of 1 MiB each, all inside the id's text, so no line end comes before the
  // closing quote.
  for (int i = 0; i < 16; ++i) proxy.write(piece);
  proxy.write("\"}\n");
  proxy.write("{\"method\":\"ping\",\"id\":2}\n");
  proxy.close_stdin();
  ASSERT_EQ(proxy.wait(), 0) << proxy.err();
  // The long line gives exactly one error, and nothing from its tail is answered as a separate
  // message.
  EXPECT_EQ(proxy.out(), parse_error + "\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpProxy, AClosedStandardOutputFailsTheMode) {
  Servers s;
  Background background(s);
  ASSERT_TRUE(background.server().has_value());
  // The child starts without a usable standard output, so the failure shows only when the proxy
  // tries to write an answer.
  testing::Child proxy(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                           .env = {{"NO_COLOR", "1"},
                                                   {"ZARNET_MCP_ADDR", background.server()->addr},
                                                   {"ZARNET_MCP_TOKEN", background.server()->token}},
                                           .closed_stdout = true});
  // Its answer has nowhere to go.
  proxy.write("{\"method\":\"ping\",\"id\":1}\n");
  EXPECT_EQ(proxy.wait(), 1) << proxy.err();
  EXPECT_NE(proxy.err().find("the host failed"), std::string::npos) << proxy.err();
  EXPECT_NE(proxy.err().find("Broken pipe"), std::string::npos) << proxy.err();
}

TEST(McpProxy, WithoutItsServer) {
  // A port that was free a moment ago.
  asio::io_context io;
  // Port 0 lets the system choose a free port. Closing the acceptor before the child starts leaves
  // nobody listening there, so the connect is refused.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  taken.close();
  // NO_COLOR keeps colour codes out of the log line, which is searched for as plain text below.
  // The token may be anything, as no server reads it.
  testing::Child proxy(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                           .env = {{"NO_COLOR", "1"},
                                                   {"ZARNET_MCP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                   {"ZARNET_MCP_TOKEN", "t"}}});
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_NE(proxy.err().find("error=\"Connection refused\""), std::string::npos) << proxy.err();

  // The address is read first: with neither variable set, it is the one named.
  testing::Child neither(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                             .env = {{"NO_COLOR", "1"}},
                                             .unset = {"ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN"}});
  EXPECT_EQ(neither.wait(), 1);
  EXPECT_NE(neither.err().find("error=\"ZARNET_MCP_ADDR is not set\""), std::string::npos) << neither.err();

  // An address is given but nothing needs to listen there: the missing token must be reported
  // instead of a refused connection, so both variables are read before connecting.
  testing::Child no_token(ZARNET_AGENT_HOST, {.args = {"mcp"},
                                              .env = {{"NO_COLOR", "1"}, {"ZARNET_MCP_ADDR", "127.0.0.1:1"}},
                                              .unset = {"ZARNET_MCP_TOKEN"}});
  EXPECT_EQ(no_token.wait(), 1);
  EXPECT_NE(no_token.err().find("error=\"ZARNET_MCP_TOKEN is not set\""), std::string::npos) << no_token.err();
}

}  // namespace
}  // namespace zarnet_agent_host::mcp
