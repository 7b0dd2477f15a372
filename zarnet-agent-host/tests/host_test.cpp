#include "zarnet_agent_host/host.hpp"

#include "child.hpp"
#include "launch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace zarnet_agent_host {
namespace {

using testing::Child;

// The `error` field of the "the host failed" line, or nothing without one.
std::optional<std::string> failure_of(const std::string& err) {
  static const std::regex line(R"re(ERROR zarnet_agent_host: the host failed error=(?:"((?:[^"\\]|\\.)*)"|(\S*)))re");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return std::nullopt;
  std::string value = m[1].matched ? m[1].str() : m[2].str();
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// The credentials that the fixtures carry; none may reach the log.
const std::vector<std::string> credentials = {
    "session-token-s3cret", "model-token-s3cret", "proxy-pass-s3cret", "relay-route-token-0123456789abcdef",
    "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="};

std::string no_community(int harness) {
  return testing::filled(testing::fixture("no_community.txtpb"), {{"harness", testing::harness_line(harness)}});
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  bool close = false;  // close standard input after the input; else keep it open
  std::string error;   // of "the host failed"
};

const std::string built_in = "the agent's DID names no community: did:zarnet:test:planner";
// The ACP path checks the agent's DID where the built-in session does.
const std::string over_acp = built_in;

std::vector<Case> cases() {
  const std::string line = testing::launch_line(no_community(1));
  std::string with_unknown = testing::launch_bytes(no_community(1));
  with_unknown += std::string("\x98\x06\x01", 3);  // field 99, a varint the schema does not know
  std::string unpadded = zarnet_platform::base64::encode(testing::launch_bytes(no_community(1)));
  EXPECT_TRUE(unpadded.ends_with('='));
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::string leaky = no_community(1);
  leaky.replace(leaky.find("did:zarnet:test:planner"), 23, "did:zarnet:test:model-token-s3cret");
  return {
      {.name = "empty input", .input = "", .close = true, .error = "no launch on the standard input"},
      {.name = "blanks and CRLF", .input = " \t" + line.substr(0, line.size() - 1) + " \r\n", .error = built_in},
      {.name = "no padding", .input = unpadded + "\n",
       .error = "not canonical base64: a length that is not a multiple of 4"},
      {.name = "a blank first line", .input = "  \n", .error = "the launch has no assignment"},
      {.name = "an empty first line, then the end", .input = "\n", .close = true,
       .error = "the launch has no assignment"},
      {.name = "not protobuf", .input = zarnet_platform::base64::encode(std::string("\x0a\x05" "ab", 4)) + "\n",
       .error = "cannot decode the launch: SessionLaunch.server: a length runs past the end"},
      {.name = "unknown fields", .input = zarnet_platform::base64::encode(with_unknown) + "\n", .error = built_in},
      {.name = "a credential inside an error text", .input = testing::launch_line(leaky),
       .error = "the agent's DID names no community: did:zarnet:test:…"},
      {.name = "harness 0", .input = testing::launch_line(no_community(0)), .error = built_in},
      {.name = "harness 1", .input = line, .error = built_in},
      {.name = "harness 7", .input = testing::launch_line(no_community(7)), .error = built_in},
      {.name = "harness 2", .input = testing::launch_line(no_community(2)), .error = over_acp},
      {.name = "no sign-in", .input = testing::launch_line(testing::fixture("no_sign_in.txtpb")),
       .error = "the launch has no sign-in"},
      {.name = "a 31-byte key", .input = testing::launch_line(testing::fixture("short_key.txtpb")),
       .error = "key bytes are invalid for this algorithm"},
      {.name = "Session is no mode", .args = {"Session"}, .input = line, .error = built_in},
      {.name = "scripted is no mode", .args = {"scripted"}, .input = line, .error = built_in},
      {.name = "a blank before mcp", .args = {" mcp"}, .input = line, .error = built_in},
      {.name = "further arguments", .args = {"session", "mcp"}, .input = line, .error = built_in},
      {.name = "mcp", .args = {"mcp", "extra"}, .input = line, .error = "ZARNET_MCP_ADDR is not set"},
      {.name = "scripted-acp",
       .args = {"scripted-acp"},
       .input = "{\"id\":1,\"method\":\"session/new\",\"params\":{\"mcpServers\":[{\"name\":\"x\"}]}}\n"
                "{\"id\":2,\"method\":\"session/prompt\",\"params\":{}}\n",
       .error = "the MCP server has no command"},
      {.name = "forward", .args = {"forward", "80=127.0.0.1:1", "1:2"}, .error = "1:2 is not port=host:port"},
  };
}

TEST(HostProgram, StandardInputAndArgumentsToExitAndError) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Child host(ZARNET_AGENT_HOST,
               {.args = c.args, .env = {{"NO_COLOR", "1"}}, .unset = {"ZARNET_LOG", "ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN"}});
    host.write(c.input);
    if (c.close) host.close_stdin();
    // A failing mode ends the host at once, whether or not its input is still open.
    const auto status = host.wait();
    ASSERT_TRUE(status.has_value()) << "the host did not exit";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(failure_of(host.err()), c.error) << host.err();
    for (const auto& secret : credentials) EXPECT_EQ(host.err().find(secret), std::string::npos) << host.err();
  }
}

TEST(HostProgram, ForwardWithoutForwardsEndsAtOnce) {
  Child host(ZARNET_AGENT_HOST, {.args = {"forward"}});
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// Every forward is read before any port is opened: with a bad one last, a taken port
// before it is never tried, so the failure names the bad forward.
TEST(HostProgram, ForwardReadsEveryForwardBeforeOpeningAny) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = std::to_string(ntohs(address.sin_port));
  for (const auto& last : {std::string("1:2"), std::string("9=127.0.0.1:1")}) {
    Child host(ZARNET_AGENT_HOST, {.args = {"forward", port + "=127.0.0.1:1", last}, .env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(host.wait(), 1);
    // The second case is valid: the taken port then fails the mode.
    EXPECT_EQ(failure_of(host.err()), last == "1:2" ? "1:2 is not port=host:port" : "Address already in use")
        << host.err();
  }
  ::close(taken);
}

TEST(HostProgram, WaitsForTheLaunchLine) {
  Child host(ZARNET_AGENT_HOST, {});
  EXPECT_FALSE(host.wait(std::chrono::milliseconds(300)).has_value());
  host.close_stdin();
  EXPECT_EQ(host.wait(), 1);
}

TEST(HostProgram, ColoursAndFilterFromTheEnvironment) {
  struct Env {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    bool colour;
    bool logged;
  };
  const Env envs[] = {
      {{}, {"NO_COLOR", "ZARNET_LOG"}, true, true},
      {{{"NO_COLOR", ""}}, {"ZARNET_LOG"}, true, true},
      {{{"NO_COLOR", "1"}}, {"ZARNET_LOG"}, false, true},
      {{{"NO_COLOR", "1"}, {"ZARNET_LOG", "zarnet_agent_host=off"}}, {}, false, false},
      // One bad directive, and the filter is info.
      {{{"NO_COLOR", "1"}, {"ZARNET_LOG", "zarnet_agent_host=off,loud=noisy"}}, {}, false, true},
  };
  for (const auto& env : envs) {
    Child host(ZARNET_AGENT_HOST, {.env = env.set, .unset = env.unset});
    host.close_stdin();
    ASSERT_EQ(host.wait(), 1);
    const std::string err = host.err();
    EXPECT_EQ(err.find("the host failed") != std::string::npos, env.logged) << err;
    EXPECT_EQ(err.find('\x1b') != std::string::npos, env.colour && env.logged) << err;
  }
}

// The program and arguments that run the command as an unprivileged user: root may
// read any process's memory, so as root the test runs the host as nobody.
std::pair<std::string, std::vector<std::string>> unprivileged(std::string program, std::vector<std::string> args) {
  if (::geteuid() != 0) return {std::move(program), std::move(args)};
  std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", std::move(program)};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return {"/usr/bin/setpriv", std::move(wrapped)};
}

// Started as the scripted agent's MCP server, a child of the host and of the same
// user: it tries to open the host's memory and map, and, to show that it could, a
// sleeping sibling's; then it answers the MCP hand-shake with no tools.
const std::string probe =
    "sleep 30 & sibling=$!; "
    "for f in maps mem; do "
    "(exec 3</proc/$PPID/$f) 2>/dev/null && echo \"probe: host $f opened\" >&2 || echo \"probe: host $f refused\" >&2; "
    "(exec 3</proc/$sibling/$f) 2>/dev/null && echo \"probe: sibling $f opened\" >&2 || echo \"probe: sibling $f refused\" >&2; "
    "done; kill $sibling; "
    "read -r a; echo '{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"serverInfo\":{\"name\":\"probe\"}}}'; "
    "read -r b; read -r c; echo '{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}'; cat >/dev/null";

TEST(HostProgram, ItsMemoryIsClosedToProcessesOfItsOwnUser) {
  auto [program, args] = unprivileged(ZARNET_AGENT_HOST, {"scripted-acp"});
  Child host(program, {.args = args, .env = {{"NO_COLOR", "1"}}, .capture_stdout = true});
  const nlohmann::json entry = {{"name", "zarnet"}, {"command", "/bin/sh"}, {"args", nlohmann::json::array({"-c", probe})},
                                {"env", nlohmann::json::array()}};
  const nlohmann::json opened = {{"id", 2}, {"jsonrpc", "2.0"}, {"method", "session/new"},
                                 {"params", {{"cwd", "/"}, {"mcpServers", nlohmann::json::array({entry})}}}};
  host.write("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n");
  host.write(opened.dump() + "\n");
  host.write("{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\",\"params\":{\"sessionId\":\"scripted-session\","
             "\"prompt\":[{\"type\":\"text\",\"text\":\"hello\"}]}}\n");
  host.close_stdin();
  ASSERT_EQ(host.wait(), 0) << host.err();
  const std::string err = host.err();
  for (const char* seen : {"probe: host maps refused", "probe: host mem refused", "probe: sibling maps opened",
                           "probe: sibling mem opened"}) {
    EXPECT_NE(err.find(seen), std::string::npos) << seen << "\n" << err;
  }
  // The host still started its child and went on: the prompt was answered.
  EXPECT_NE(host.out().find(R"({"id":3,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})"), std::string::npos)
      << host.out();
}

TEST(HostModes, FirstArgumentExactly) {
  struct Row {
    std::vector<std::string> args;
    Mode mode;
  };
  const Row rows[] = {
      {{}, Mode::session},
      {{"mcp"}, Mode::mcp},
      {{"mcp", "x"}, Mode::mcp},
      {{"scripted-acp"}, Mode::scripted_acp},
      {{"forward", "a", "b"}, Mode::forward},
      {{"MCP"}, Mode::session},
      {{"scripted"}, Mode::session},
      {{"forward "}, Mode::session},
      {{""}, Mode::session},
      {{"session", "mcp"}, Mode::session},
  };
  for (const auto& row : rows) EXPECT_EQ(mode_of(row.args), row.mode) << ::testing::PrintToString(row.args);
}

}  // namespace
}  // namespace zarnet_agent_host
