/*
 * Tests the ACP client from the agent's side of the connection, exchanging JSON messages one per
 * line. Most tests use Agent, which joins a client to two pipes in the same process, so a test can
 * read what the client wrote and send it any bytes. Requests are started without waiting, their
 * replies land in optionals owned by the test, and text_of turns each into a string to compare.
 * Everything shares one executor, so a test must wait, through line, send or settle, before it
 * looks at a result. The last tests use spawn with real child processes.
 */
#include "zarnet_agent_host/acp.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

namespace zarnet_agent_host::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reply = std::expected<Json, Error>;

// The timer lives in the coroutine's frame, so it stays alive until the wait is over.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lets the client's reader and writer run.
asio::awaitable<void> settle() { co_await sleep(30ms); }

// Client, method and params are taken by value because this coroutine outlives the call that
// starts it. The reply is written through the pointer, so the caller's optional must still exist
// when it comes.
asio::awaitable<void> ask(Client client, std::string method, Json params, std::optional<Reply>* out) {
  *out = co_await client.request(std::move(method), std::move(params));
}

// Sends the request on the executor without waiting for it; `out` gets its reply.
void start(asio::any_io_executor ex, const Client& client, std::string method, Json params,
           std::optional<Reply>& out) {
  asio::co_spawn(ex, ask(client, std::move(method), std::move(params), &out), asio::detached);
}

// The agent's side of two pipes: what the client wrote, and lines for it to read.
class Agent {
public:
  // For each pipe, index 0 is the reading end and index 1 the writing end. The client gets the
  // writing end of to_agent and the reading end of from_agent; this class keeps the other two.
  explicit Agent(asio::any_io_executor ex) : from_client_(ex), to_client_(ex) {
    int to_agent[2];
    int from_agent[2];
    EXPECT_EQ(::pipe(to_agent), 0);
    EXPECT_EQ(::pipe(from_agent), 0);
    // The descriptors take ownership of the raw ends and close them when they are destroyed.
    from_client_.assign(to_agent[0]);
    to_client_.assign(from_agent[1]);
    connected_.emplace(connect(asio::posix::stream_descriptor(ex, to_agent[1]),
                               asio::posix::stream_descriptor(ex, from_agent[0])));
  }

  Connected& acp() { return *connected_; }

  // The next line the client wrote, without its "\n"; empty at its end.
  asio::awaitable<std::string> line() {
    boost::system::error_code ec;
    // A read may bring in more than one line. n counts through the line feed, and the rest stays
    // in read_ for the next call: with "a\nb" n is 2, "a" is returned and "b" is kept. The end of
    // the pipe comes back in ec instead of as an exception.
    const std::size_t n = co_await asio::async_read_until(from_client_, asio::dynamic_buffer(read_), '\n',
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    std::string out = read_.substr(0, n - 1);
    read_.erase(0, n);
    co_return out;
  }

  // Takes the bytes by value so that the buffer lives until the write is complete. The pause
  // afterwards lets the client handle the lines before the caller checks their effect.
  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(to_client_, asio::buffer(bytes), asio::use_awaitable);
    co_await settle();
  }

  // This is the pipe's writing end, so closing it makes the client read the end of the agent's
  // output.
  void end_output() { to_client_.close(); }

private:
  asio::posix::stream_descriptor from_client_;
  asio::posix::stream_descriptor to_client_;
  std::string read_;
  std::optional<Connected> connected_;
};

// Tells three states apart: no reply yet, an error's message, and a result as JSON text. A null
// result gives "null", not "waiting".
std::string text_of(const std::optional<Reply>& reply) {
  if (!reply) return "waiting";
  if (!*reply) return reply->error().message();
  return (*reply)->dump();
}

// The expected lines are compared as exact text, so key order matters as well as content. Requests
// count up from 1, a notification carries no id, and a response repeats the id it was given,
// string or number.
TEST(AcpClient, WritesRequestsWithGrowingIdsAndSortedKeys) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    std::optional<Reply> first;
    std::optional<Reply> second;
    start(ex, agent.acp().client, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}, first);
    EXPECT_EQ(co_await agent.line(),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})");
    start(ex, agent.acp().client, "session/new", Json{{"cwd", "/w"}}, second);
    EXPECT_EQ(co_await agent.line(), R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w"}})");
    agent.acp().client.notify("session/cancel", Json{{"sessionId", "s"}});
    EXPECT_EQ(co_await agent.line(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    agent.acp().client.respond(Json("x-7"), Json{{"outcome", {{"outcome", "cancelled"}}}});
    EXPECT_EQ(co_await agent.line(), R"({"id":"x-7","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
    agent.acp().client.respond_error(Json(3), -32601, "no such method");
    EXPECT_EQ(co_await agent.line(), R"({"error":{"code":-32601,"message":"no such method"},"id":3,"jsonrpc":"2.0"})");

    // The answers in the other order; a string id "1" is not request 1.
    co_await agent.send("{\"id\":2,\"result\":{\"sessionId\":\"s-1\"}}\n{\"id\":\"1\",\"result\":true}\n");
    // Request 2 is answered while request 1 still waits, so replies are matched by id and not by
    // order.
    EXPECT_EQ(text_of(second), R"({"sessionId":"s-1"})");
    EXPECT_EQ(text_of(first), "waiting");
    // The other version number does not matter: the answer still reaches request 1.
    co_await agent.send("{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}\n");
    EXPECT_EQ(text_of(first), R"({"protocolVersion":1})");
  });
}

// An error member decides the outcome by being there, even when it is null or stands next to a
// result. A code that is a fraction or too large becomes -32603, and a missing message becomes
// "unknown error". An answer with neither member gives null.
TEST(AcpClient, AnswersToRequestsFromTheTable) {
  struct Row {
    std::string answer;  // "{}" is the id
    std::string result;
  };
  const Row rows[] = {
      {R"({"id":{},"error":null})", "the ACP harness answered with code -32603: unknown error"},
      {R"({"id":{},"error":{"code":-32000,"message":"x"}})", "the ACP harness answered with code -32000: x"},
      {R"({"id":{},"error":{"code":1.5,"message":"x"}})", "the ACP harness answered with code -32603: x"},
      {R"({"id":{},"error":{"code":18446744073709551615}})", "the ACP harness answered with code -32603: unknown error"},
      {R"({"id":{},"error":"down","result":1})", "the ACP harness answered with code -32603: unknown error"},
      {R"({"id":{}})", "null"},
      {R"({"id":{},"result":[1,2]})", "[1,2]"},
      // A method that is not a string makes it an answer.
      {R"({"id":{},"method":7,"result":"r"})", "\"r\""},
  };
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    for (const auto& row : rows) {
      std::optional<Reply> reply;
      start(ex, agent.acp().client, "m", Json(), reply);
      // All rows share one client, so the id grows from row to row and has to be read from the
      // request just written.
      const Json written = Json::parse(co_await agent.line());
      std::string answer = row.answer;
      // Only the first "{}" is replaced, and in every row that is the id.
      answer.replace(answer.find("{}"), 2, written["id"].dump());
      co_await agent.send(answer + "\n");
      EXPECT_EQ(text_of(reply), row.result) << row.answer;
      // A second answer with the same id finds nobody.
      co_await agent.send(answer + "\n");
    }
  });
}

// Blank lines, arrays, text that is not JSON and unknown notifications are passed over without
// ending the reader. A method with an id member is a request, even if the id is null or a result
// is also present. A carriage return before the line feed is accepted.
TEST(AcpClient, RoutesRequestsAndUpdatesAndSkipsTheRest) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    co_await agent.send(
        "\n   \r\n"
        "[1,2,3]\n"
        "not json\n"
        "{\"method\":\"session/update\"}\r\n"
        "{\"method\":\"session/other\",\"params\":1}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":1}}\n"
        "{\"method\":\"session/request_permission\",\"id\":\"p-1\",\"params\":{\"a\":1},\"result\":5}\n"
        "{\"method\":\"fs/read_text_file\",\"id\":null}\n");
    auto& updates = agent.acp().updates;
    auto& requests = agent.acp().requests;
    // The update sent without params is still queued, as null.
    EXPECT_EQ(updates.try_pop(), std::optional<Json>(Json()));
    EXPECT_EQ(updates.try_pop(), std::optional<Json>(Json{{"n", 1}}));
    // Neither the "session/other" notification nor the unreadable lines reached this queue.
    EXPECT_FALSE(updates.try_pop().has_value());
    auto permission = requests.try_pop();
    // The usual ASSERT macros use a plain return, which a coroutine does not allow, hence the
    // coroutine form.
    CO_ASSERT(permission.has_value());
    EXPECT_EQ(permission->method, "session/request_permission");
    EXPECT_EQ(permission->id, Json("p-1"));
    EXPECT_EQ(permission->params, (Json{{"a", 1}}));
    auto read = requests.try_pop();
    CO_ASSERT(read.has_value());
    EXPECT_EQ(read->method, "fs/read_text_file");
    EXPECT_TRUE(read->id.is_null());
    EXPECT_TRUE(read->params.is_null());
  });
}

TEST(AcpClient, TheEndOfTheOutputClosesEveryWaitAndBothQueues) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    std::optional<Reply> one;
    std::optional<Reply> two;
    std::optional<Reply> three;
    start(ex, agent.acp().client, "a", Json(), one);
    start(ex, agent.acp().client, "b", Json(), two);
    start(ex, agent.acp().client, "c", Json(), three);
    // Reading all three lines makes sure the requests are written and waiting before the output
    // ends.
    for (int i = 0; i < 3; ++i) co_await agent.line();
    // An answer on a last line without its line feed still counts.
    co_await agent.send("{\"id\":3,\"result\":\"last\"}");
    agent.end_output();
    co_await settle();
    EXPECT_EQ(text_of(one), "the ACP harness closed its output");
    EXPECT_EQ(text_of(two), "the ACP harness closed its output");
    EXPECT_EQ(text_of(three), "\"last\"");
    // An empty result from pop means the queue is closed; without the close, this wait would never
    // finish.
    EXPECT_FALSE((co_await agent.acp().updates.pop()).has_value());
    EXPECT_FALSE((co_await agent.acp().requests.pop()).has_value());
    std::optional<Reply> late;
    // A request made after the end gets the same error and does not wait for an answer that cannot
    // come.
    start(ex, agent.acp().client, "d", Json(), late);
    co_await settle();
    EXPECT_EQ(text_of(late), "the ACP harness closed its output");
  });
}

TEST(AcpClient, ALineThatIsNotUtf8EndsTheOutput) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    std::optional<Reply> reply;
    start(ex, agent.acp().client, "a", Json(), reply);
    co_await agent.line();
    // The byte 0xFF never occurs in UTF-8. A line that is merely not JSON is skipped, but this one
    // ends the connection for the waiting request.
    co_await agent.send("{\"id\":1,\"result\":\"\xff\"}\n");
    EXPECT_EQ(text_of(reply), "the ACP harness closed its output");
  });
}

// A JSON array nested `depth` levels inside the given text's object: {"k":[[...]]}.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AcpClient, ADeepOrOverlongLineIsSkippedAndReadingGoesOn) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Agent agent(ex);
    std::optional<Reply> reply;
    start(ex, agent.acp().client, "a", Json(), reply);
    co_await agent.line();
    // 100,000 levels; then the deepest update the reader takes (the object and 127
    // arrays), one level more, and a line longer than the reader's bound.
    co_await agent.send(nested(100000) + "\n");
    co_await agent.send("{\"method\":\"session/update\",\"params\":" + nested(127) + "}\n");
    co_await agent.send("{\"method\":\"session/update\",\"params\":" + nested(128) + "}\n");
    // 16 << 20 is 16,777,216, so the text alone has 16,777,217 characters before the rest of the
    // line is added.
    const std::string long_text((std::size_t{16} << 20) + 1, 'x');
    co_await agent.send("{\"method\":\"session/update\",\"params\":\"" + long_text + "\"}\n");
    co_await agent.send("{\"id\":1,\"result\":\"after\"}\n");
    // The reply comes from the line after all the skipped ones, so the reader found the next line
    // start each time.
    EXPECT_EQ(text_of(reply), "\"after\"");
    auto update = agent.acp().updates.try_pop();
    CO_ASSERT(update.has_value());
    // The 127 arrays and the object around them make 128 levels, which is accepted. The empty
    // queue afterwards shows that 129 levels and the long line were both dropped.
    EXPECT_EQ(update->dump(), nested(127));
    EXPECT_FALSE(agent.acp().updates.try_pop().has_value());
  });
}

// The arguments of `sh -c script`, and an environment of one variable, built outside
// the coroutines: g++ 12 cannot keep their braced lists in a coroutine frame.
std::vector<std::string> sh(std::string script) { return {"-c", std::move(script)}; }
std::vector<std::pair<std::string, std::string>> env(std::string name, std::string value) {
  return {{std::move(name), std::move(value)}};
}

asio::awaitable<void> input_ends() {
  auto ex = co_await asio::this_coro::executor;
  // cat returns only when its input ends, so the update cannot appear before that. The single
  // quotes are closed around $GREETING so that the shell expands it, which also checks the
  // environment passed to the child.
  auto spawned = spawn(ex, "sh", sh("cat >/dev/null; echo '{\"method\":\"session/update\",\"params\":\"'$GREETING'\"}'"),
                       env("GREETING", "input-ended"));
  CO_ASSERT(spawned.has_value());
  // The queue is copied out so that the test can go on reading after it gives up the client.
  auto updates = spawned->updates;
  {
    // A second copy writes and then goes away, while the one in spawned still holds the agent's
    // input open.
    Client copy = spawned->client;
    copy.notify("x", Json());
  }
  spawned->client = Client(nullptr);  // the last copy
  auto update = co_await updates.pop();
  CO_ASSERT(update.has_value());
  EXPECT_EQ(*update, Json("input-ended"));
}

TEST(AcpSpawn, TheAgentsInputEndsWhenEveryClientIsGone) { zarnet_testing::run(input_ends); }

asio::awaitable<void> cannot_start() {
  auto ex = co_await asio::this_coro::executor;
  // The failed start comes back as an error from spawn itself, with the system's text for a
  // missing file.
  auto spawned = spawn(ex, "/nonexistent/agent", {}, {});
  CO_ASSERT(!spawned.has_value());
  EXPECT_EQ(spawned.error().message(), "the ACP harness failed: No such file or directory");
}

TEST(AcpSpawn, AProgramThatCannotStart) { zarnet_testing::run(cannot_start); }

asio::awaitable<void> exits_while_two_wait() {
  auto ex = co_await asio::this_coro::executor;
  // The shell takes one line for each request and exits without answering, so both requests have
  // been written by the time it ends.
  auto spawned = spawn(ex, "sh", sh("read a; read b; exit 0"), {});
  CO_ASSERT(spawned.has_value());
  std::optional<Reply> one;
  std::optional<Reply> two;
  start(ex, spawned->client, "a", Json(), one);
  start(ex, spawned->client, "b", Json(), two);
  // The child's exit and the end of its output are noticed separately, so the pause gives the
  // reader time to see the end and fail both requests.
  co_await spawned->child.wait();
  co_await settle();
  EXPECT_EQ(text_of(one), "the ACP harness closed its output");
  EXPECT_EQ(text_of(two), "the ACP harness closed its output");
}

TEST(AcpSpawn, TwoWaitingRequestsEndClosedWhenTheAgentExits) { zarnet_testing::run(exits_while_two_wait); }

}  // namespace
}  // namespace zarnet_agent_host::acp
