// The MCP server against the client of the official MCP TypeScript SDK
// (peers/mcp_client.mjs), which reaches it through the `mcp` mode of the real host
// program, as an external agent does. The server offers the agent's own tools, all of
// them, over a session on the fake chat server.

#include "zarnet_agent_host/mcp.hpp"

#include "child.hpp"
#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_agent/tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zarnet_agent_host::mcp {
namespace {

namespace asio = boost::asio;
using testing::Servers;

// What the session held after the client was done.
struct After {
  // One line per tool call the session ran, a failed call included: the test makes three calls,
  // one of which fails, and expects three.
  std::vector<std::string> work;
  // Empty unless a tool left the session waiting; then the text shown for that wait.
  std::optional<std::string> waiting;
  std::vector<std::string> approvals;
  bool woken = false;
};

// The server on a thread of its own, with every tool the agent has: web access and
// workspace tools with a git part.
class Background {
public:
  explicit Background(Servers& s) {
    // The promise lives in this frame and the coroutine gets only its address. The get() below
    // holds the constructor here until a value is set, so each path through run must set one or
    // the test hangs.
    std::promise<std::optional<Server>> ready;
    auto got = ready.get_future();
    asio::co_spawn(io_, run(&s, &ready, &shared_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    server_ = got.get();
  }
  ~Background() {
    // The work guard keeps run() from returning by itself, so without this stop the join would
    // block forever.
    io_.stop();
    thread_.join();
  }
  const std::optional<Server>& server() const { return server_; }

  After after() {
    std::promise<After> done;
    auto got = done.get_future();
    // The state is read on the server's own thread. Reading shared_ here is in order because run
    // wrote it before setting the promise the constructor waited for.
    asio::co_spawn(io_, look(shared_, &done), asio::detached);
    return got.get();
  }

private:
  static asio::awaitable<void> run(Servers* s, std::promise<std::optional<Server>>* ready,
                                   std::shared_ptr<session::Shared>* keep) {
    auto executor = co_await asio::this_coro::executor;
    *keep = co_await testing::shared_on(*s);
    // The relay address only has to be present for the git tools to be offered; none of the three
    // calls in this test uses it.
    auto code = zarnet_agent::code::Code::make(executor, std::filesystem::temp_directory_path(), std::nullopt,
                                               zarnet_agent::code::Git{.relay = "http://127.0.0.1:9/git/t", .remotes = {"app"}},
                                               std::string(testing::agent_did), "Planner");
    if (!*keep || !code) {
      ready->set_value(std::nullopt);
      co_return;
    }
    (*keep)->tools.specs = [code = std::move(*code)](bool, const std::optional<zarnet_agent::code::Code>&) {
      // Both arguments from the session are ignored: the captured workspace is what adds the extra
      // tools to the list. It is put in place before start, so the server has it from its first
      // request.
      return zarnet_agent::tools::specs(true, code);
    };
    auto server = co_await start(*keep);
    ready->set_value(server ? std::optional<Server>(*server) : std::nullopt);
  }

  static asio::awaitable<void> look(std::shared_ptr<session::Shared> shared, std::promise<After>* done) {
    After after;
    {
      // The lock covers only the copies and is released at the end of the block, before the wait
      // below, which can last a whole second.
      auto held = co_await shared->lock.lock();
      after.work = shared->state.work;
      after.waiting = shared->state.waiting;
      after.approvals = shared->state.place.awaiting.approvals;
    }
    // This wait begins after the client has exited, so it succeeds only if a notification sent
    // earlier, with nobody waiting, is kept.
    after.woken = co_await zarnet_platform::async::timeout(std::chrono::seconds(1), shared->notify.wait());
    done->set_value(std::move(after));
  }

  asio::io_context io_;
  // Keeps the thread serving while no handler is pending. It is built from io_, which therefore
  // has to be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<session::Shared> shared_;
  std::thread thread_;
  std::optional<Server> server_;
};

// Text after the last line end is dropped: "{}\n7" gives one value, {}. A line that is not JSON
// becomes a discarded value instead of throwing, so it still counts in the size check.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
  }
  return lines;
}

TEST(McpPeer, TheOfficialSdkClientThroughTheProxy) {
  const std::string node = ZARNET_NODE;
  const std::filesystem::path peers = ZARNET_PEERS_DIR;
  if (node.empty() || !std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or the peers' packages are missing";
  }
  Servers s;
  // The answer the fake server gives to request_approval. Its id and its approver come back below,
  // as "ap-1" in the session's list and as "Ada may decide" in the tool's text.
  zarnet::api::v1::CreateApprovalResponse approval;
  approval.mutable_approval()->set_id("ap-1");
  approval.mutable_approval()->add_approvers(std::string(testing::ada_did));
  s.chat().http().answer("/v1/agents/approvals/create", zarnet_testing::reply(approval));
  Background background(s);
  ASSERT_TRUE(background.server().has_value());

  // One call that succeeds, one that fails inside the tool and one that leaves the session
  // waiting.
  const std::string calls = R"([["convert_time",{"timestamp_ms":0,"timezone":"UTC"}],)"
                            R"(["convert_time",{"timestamp_ms":0,"timezone":"Mars/Olympus_Mons"}],)"
                            R"(["request_approval",{"action":"push the release branch"}]])";
  testing::Child client(node, {.args = {(peers / "mcp_client.mjs").string(), ZARNET_AGENT_HOST, calls},
                               .env = {{"ZARNET_MCP_ADDR", background.server()->addr},
                                       {"ZARNET_MCP_TOKEN", background.server()->token}},
                               .capture_stdout = true});
  ASSERT_EQ(client.wait(std::chrono::seconds(30)), 0) << client.err();
  const auto lines = lines_of(client.out());
  // The server's description, the tool list and one line for each of the three calls.
  ASSERT_EQ(lines.size(), 5u) << client.out();

  EXPECT_EQ(lines[0]["server"], (nlohmann::json{{"name", "zarnet"}, {"version", "0.0.0"}}));
  EXPECT_EQ(lines[0]["capabilities"], (nlohmann::json{{"tools", nlohmann::json::object()}}));
  // Counted without a workspace, so a strictly larger number from the client shows that the
  // workspace's tools reached it.
  const auto all = zarnet_agent::tools::specs(true, std::nullopt).size();
  EXPECT_GT(lines[1]["tools"].get<std::size_t>(), all);  // the workspace and git tools too
  EXPECT_EQ(lines[1]["first"], zarnet_agent::tools::specs(true, std::nullopt).front().name);

  EXPECT_EQ(lines[2]["isError"], false);
  EXPECT_EQ(lines[2]["text"], "0 ms = 1970-01-01T00:00:00+00:00[UTC].");
  // A tool's own failure arrives as a normal result marked isError, with the reason as its text.
  EXPECT_EQ(lines[3]["isError"], true);
  EXPECT_EQ(lines[3]["text"], "unknown time zone Mars/Olympus_Mons");
  EXPECT_EQ(lines[4]["isError"], false) << lines[4];
  EXPECT_NE(lines[4]["text"].get<std::string>().find("Ada may decide"), std::string::npos) << lines[4];

  const After after = background.after();
  EXPECT_EQ(after.work.size(), 3u);
  EXPECT_EQ(after.waiting, std::optional<std::string>("Waiting for approval."));
  EXPECT_EQ(after.approvals, std::vector<std::string>{"ap-1"});
  EXPECT_TRUE(after.woken);
}

}  // namespace
}  // namespace zarnet_agent_host::mcp
