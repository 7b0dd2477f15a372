// One built-in agent session in a 200-message conversation, on loopback only: the
// session's peak memory and the CPU time it spends per turn (one model call, the
// tool call it asks for, the card lines and the news check around them).
//
// The session runs in a process of its own, so that its memory and CPU are not mixed
// with those of the fake chat and model servers, which stay in the parent. Run by
// bench/session.sh:
//
//   session_bench [messages] [turns]     (defaults: 200 messages, 20 turns)

#include "zarnet_agent/session.hpp"

#include "planning_thread.hpp"
#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/keys.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"

#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
namespace session = zarnet_agent::session;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

using planning::ada_did;
using planning::agent_did;
using planning::channel;
using planning::community;

zarnet_proto::keys::SigningKey key_of(std::uint8_t seed) { return zarnet_testing::test_key(seed); }

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "session_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The session's side: runs one task of `turns` model calls and reports.
int measure(const std::string& chat_url, const std::string& model_url, int messages, int turns) {
  const long rss_before = rss_kib();
  asio::io_context ioc;
  auto [writer, halt] = zarnet_platform::async::make_watch(session::Halt::none);

  api::SessionAssignment assignment;
  assignment.set_session("bench-1");
  assignment.set_agent(std::string(agent_did));
  assignment.set_channel(std::string(channel));
  assignment.set_name("Planner");
  assignment.set_instructions("Help the team plan.");
  assignment.set_requested_by(std::string(ada_did));
  auto& endpoint = *assignment.mutable_model();
  endpoint.set_api(api::MODEL_API_ANTHROPIC);
  endpoint.set_base_url(model_url);
  endpoint.set_model("model-x");
  auto model = zarnet_agent::model::Model::make(ioc.get_executor(), endpoint, zarnet_platform::Secret("token"));
  if (!model) die(model.error().message());
  api::StartSessionResponse started;
  started.set_session_token("session-token");
  started.set_key_id("key-1");

  // The turn's one tool notes the thread's CPU clock, so each turn is measured from
  // one tool call to the next.
  std::vector<double> marks;
  auto tools = session::Toolbox::agent_tools();
  tools.specs = [](bool, const std::optional<zarnet_agent::code::Code>&) {
    return std::vector<zarnet_agent::model::ToolSpec>{
        {.parameters = zarnet_agent::model::Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"),
         .name = "lookup",
         .description = "Look something up."}};
  };
  tools.run = [&marks](std::string, zarnet_agent::place::Place&, zarnet_agent::model::Json,
                       bool) -> asio::awaitable<zarnet_agent::tools::Outcome> {
    marks.push_back(thread_cpu_ms());
    co_return zarnet_agent::tools::Outcome{.text = std::string(2000, 'x'), .activity = "lookup: found it",
                                           .card_text = "found it"};
  };

  session::Setup setup{.key = key_of(1),
                       .server = chat_url,
                       .assignment = std::move(assignment),
                       .started = std::move(started),
                       .model = std::move(*model),
                       .idle = {},
                       .tools = std::move(tools)};

  const double cpu_start = thread_cpu_ms();
  bool done = false;
  asio::co_spawn(ioc, session::run(std::move(setup), std::move(halt)),
                 [&](std::exception_ptr failure, std::expected<void, zarnet_agent::Error> result) {
                   if (failure) std::rethrow_exception(failure);
                   if (!result) die(result.error().message());
                   done = true;
                 });
  ioc.run();
  const double cpu_end = thread_cpu_ms();
  if (!done || static_cast<int>(marks.size()) != turns - 1) die("the session did not run its turns");

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::vector<double> per_turn;
  per_turn.push_back(marks[0] - cpu_start);  // connecting, reading and the first prompt
  for (std::size_t i = 1; i < marks.size(); ++i) per_turn.push_back(marks[i] - marks[i - 1]);
  per_turn.push_back(cpu_end - marks.back());  // the final answer and the session's end
  std::vector<double> later(per_turn.begin() + 1, per_turn.end() - 1);
  std::ranges::sort(later);
  const double later_total = [&] {
    double t = 0;
    for (double d : later) t += d;
    return t;
  }();

  fmt::print("session over {} messages, {} turns\n", messages, turns);
  fmt::print("  cpu total            {:8.2f} ms\n", cpu_end - cpu_start);
  fmt::print("  cpu first turn       {:8.2f} ms  (connect, read, prompt, first call)\n", per_turn.front());
  fmt::print("  cpu per later turn   {:8.2f} ms mean, {:.2f} ms median, {:.2f} ms max\n",
             later.empty() ? 0.0 : later_total / static_cast<double>(later.size()),
             later.empty() ? 0.0 : later[later.size() / 2], later.empty() ? 0.0 : later.back());
  fmt::print("  cpu last turn        {:8.2f} ms  (answer, card, end)\n", per_turn.back());
  fmt::print("  peak rss             {:8} KiB  ({} KiB before the session)\n", usage.ru_maxrss, rss_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 20;
  if (messages < 1 || turns < 1) die("usage: session_bench [messages] [turns]");

  // Fork before any thread exists: the child is the session, the parent the servers.
  std::array<int, 2> to_child{};
  if (pipe(to_child.data()) != 0) die("pipe");
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // Named apart from the servers, so that a profile can tell the session's samples.
    prctl(PR_SET_NAME, "session");
    close(to_child[1]);
    std::string urls;
    char c = 0;
    while (read(to_child[0], &c, 1) == 1 && c != '\0') urls.push_back(c);
    const auto space = urls.find(' ');
    if (space == std::string::npos) die("no server addresses");
    const int code = measure(urls.substr(0, space), urls.substr(space + 1), messages, turns);
    std::fflush(stdout);
    return code;
  }
  close(to_child[0]);

  const auto session_key = key_of(1);
  zarnet_testing::FakeChatServer chat({.community = std::string(community),
                                       .key = session_key.public_key(),
                                       .actor = std::string(agent_did),
                                       .key_id = "key-1",
                                       .session_token = "session-token"});
  zarnet_testing::PlaceRoutes routes(chat, {.agent = std::string(agent_did), .channel = std::string(channel)});
  zarnet_testing::FakeModelServer models;
  if (auto filled = planning::fill(chat, messages); !filled) die(filled.error());

  for (int i = 1; i < turns; ++i) {
    models.script(ModelApi::messages,
                  answer::said(ModelApi::messages, {.text = "Looking further.",
                                                    .calls = {{fmt::format("toolu_{}", i), "lookup", {{"q", "next"}}}},
                                                    .usage = {.input = 5000, .output = 50}}));
  }
  models.script(ModelApi::messages,
                answer::text(ModelApi::messages, "Here is what is left.", {.input = 6000, .output = 80}));

  const std::string urls = chat.base_url() + " " + models.base_url();
  if (write(to_child[1], urls.c_str(), urls.size() + 1) != static_cast<ssize_t>(urls.size() + 1)) die("write");
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
