// The runner's sessions from the outside, on loopback only.
//
//   runner_session_bench latency [sessions]          (default 30)
//     The real runner (process engine) claims one session at a time from the fake chat
//     server and runs the real agent host with the built-in agent. For each session:
//     the claim's answer → the start call at the server → the host running (a small
//     mark program, which notes the time and execs the host) → the host's WebSocket
//     ready at the server; p50 and p95 of each part and of the whole.
//
//   runner_session_bench rss [messages] [turns]      (defaults 200 and 20)
//     The agent host's memory: while it waits for its launch line, and at its peak in
//     a built-in session over a conversation of that many messages, with a tool call
//     (get_time) in every turn but the last.
//
//   runner_session_bench idle [sessions] [seconds]   (defaults 50 and 10)
//     The real runner (process engine) with that many sessions claimed at once, each
//     host answered once and then waiting: the memory of the runner and its hosts
//     (resident and proportional, in all and per session) and the CPU they use while
//     idle over that many seconds.
//
//   runner_session_bench podman [sessions]           (default 10)
//     The same claims with the Podman engine, as root with runc (the tests' own store),
//     the runner in this process: claim answered → start call → WebSocket ready.
//     Says why and measures nothing where real Podman cannot be had.
//
// Run by bench/runner_session.sh, which also runs the in-process session benchmark.

#include "planning_thread.hpp"
#include "../zarnet-runner/tests/config_support.hpp"
#include "../zarnet-runner/tests/podman_support.hpp"
#include "zarnet_runner/runner.hpp"
#include "zarnet_runner/sessions/session.hpp"
#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/keys.hpp"

#include "zarnet_client/identity.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace api = zarnet::api::v1;
using Clock = std::chrono::system_clock;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;
namespace runner_api = zarnet_testing::runner_api;

using planning::ada_did;
using planning::agent_did;
using planning::channel;
using planning::community;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "runner_session_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A child with the given environment; its standard input a pipe (returned), its output
// and errors thrown away.
pid_t spawn(const std::string& program, const std::vector<std::string>& env, int& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) die("spawn " + program);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  input = fds[1];
  return pid;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) die("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

api::SessionAssignment assignment(std::string session, const std::string& model_url) {
  api::SessionAssignment a;
  a.set_session(std::move(session));
  a.set_agent(std::string(agent_did));
  a.set_channel(std::string(channel));
  a.set_name("Planner");
  a.set_instructions("Help the team plan.");
  a.set_requested_by(std::string(ada_did));
  auto& endpoint = *a.mutable_model();
  endpoint.set_provider("anthropic");
  endpoint.set_api(api::MODEL_API_ANTHROPIC);
  endpoint.set_base_url(model_url);
  endpoint.set_model("model-x");
  return a;
}

struct Split {
  std::vector<double> start, running, ready, whole;
};

void print_row(const char* name, std::vector<double> v) {
  std::ranges::sort(v);
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  fmt::print("  {:<22} p50 {:7.2f} ms   p95 {:7.2f} ms\n", name, at(0.5), at(0.95));
}

// The fake chat server that hands out one session at a time and notes when each
// claim was answered and each start came; `address` is where it listens.
struct Claims {
  zarnet_testing::FakeChatServer chat;
  zarnet_testing::RunnerRoutes routes;
  zarnet_testing::PlaceRoutes place;
  zarnet_testing::FakeModelServer models;
  std::mutex mutex;
  int sessions = 0;
  int next = 0;
  bool running = false;
  bool one_at_a_time = true;
  std::vector<Clock::time_point> claimed, started, ready;

  Claims(int count, const std::string& address, bool one_at_a_time = true)
      : chat({.community = std::string(community), .actor = std::string(agent_did), .address = address}),
        routes(chat, {.token = "runner-token"}),
        place(chat, {.agent = std::string(agent_did), .channel = std::string(channel)}),
        sessions(count),
        one_at_a_time(one_at_a_time),
        claimed(count),
        started(count) {
    if (auto filled = planning::fill(chat, 20); !filled) die(filled.error());
    for (int i = 0; i < sessions; ++i) models.script(ModelApi::messages, answer::text(ModelApi::messages, "Noted."));
    const auto model_url = models.base_url();
    chat.http().route("POST", std::string(runner_api::claim), [this, model_url](const zarnet_testing::Request&) {
      api::ClaimSessionResponse claim;
      const std::lock_guard lock(mutex);
      if ((!running || !this->one_at_a_time) && next < sessions) {
        *claim.mutable_assignment() = assignment(fmt::format("s-{}", next), model_url);
        running = true;
        claimed[next++] = Clock::now();
      }
      return zarnet_testing::Answer(zarnet_testing::reply(claim));
    });
    chat.http().route("POST", std::string(runner_api::session_start), [this](const zarnet_testing::Request& request) {
      const auto now = Clock::now();
      api::StartSessionRequest start;
      start.ParseFromString(request.body);
      const auto& raw = start.public_key();
      chat.accept_key(zarnet_proto::keys::Algorithm::Ed25519, std::vector<std::uint8_t>(raw.begin(), raw.end()));
      {
        const std::lock_guard lock(mutex);
        started[std::stoi(start.session().substr(2))] = now;
      }
      api::StartSessionResponse answer;
      answer.set_session_token("session-token");
      answer.set_key_id("key-1");
      return zarnet_testing::Answer(zarnet_testing::reply(answer));
    });
    chat.http().route("POST", std::string(runner_api::session_stop), [this](const zarnet_testing::Request&) {
      const std::lock_guard lock(mutex);
      running = false;
      return zarnet_testing::Answer(zarnet_testing::reply(api::StopSessionResponse()));
    });
  }

  // Until every session's host is ready and the last has stopped, noting the times.
  void follow(std::chrono::seconds each) {
    for (int i = 0; i < sessions; ++i) {
      const auto n = static_cast<std::size_t>(i + 1);
      if (!chat.wait_until([n](const zarnet_testing::FakeChatServer& s) { return s.connections_ready() >= n; }, each)) {
        die(fmt::format("session {} never connected", i));
      }
      ready.push_back(Clock::now());
    }
    chat.http().wait_requests(runner_api::session_stop, static_cast<std::size_t>(sessions), each);
  }
};

int latency(int sessions) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("zarnet-runner-bench-{}", getpid());
  std::filesystem::create_directories(folder);
  const auto marks = folder / "host-started";
  Claims claims(sessions, "127.0.0.1");

  const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "NO_COLOR=1",
                                     "ZARNET_SERVER=" + claims.chat.base_url(),
                                     "ZARNET_RUNNER_TOKEN=runner-token",
                                     "ZARNET_SANDBOX=process",
                                     std::string("ZARNET_HOST_BIN=") + ZARNET_HOST_MARK,
                                     "ZARNET_RELAY_LISTEN=127.0.0.1:0",
                                     "ZARNET_RUNNER_DATA=" + (folder / "data").string(),
                                     "ZARNET_IDLE_SECS=0",
                                     "ZARNET_MODEL_KEY_ANTHROPIC=sk-bench",
                                     // Kept for the host, whose mark writes there.
                                     "TMP=" + folder.string()};
  int input = -1;
  const pid_t runner = spawn(ZARNET_RUNNER, env, input);
  claims.follow(std::chrono::seconds(30));
  kill(runner, SIGTERM);
  int status = 0;
  waitpid(runner, &status, 0);
  close(input);

  std::vector<Clock::time_point> hosts;
  {
    std::ifstream in(marks);
    long long ns = 0;
    while (in >> ns) hosts.emplace_back(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }
  std::filesystem::remove_all(folder);
  if (static_cast<int>(hosts.size()) != sessions) die("not every host noted its start");

  Split split;
  for (int i = 0; i < sessions; ++i) {
    split.start.push_back(ms(claims.started[i] - claims.claimed[i]));
    split.running.push_back(ms(hosts[i] - claims.started[i]));
    split.ready.push_back(ms(claims.ready[i] - hosts[i]));
    split.whole.push_back(ms(claims.ready[i] - claims.claimed[i]));
  }
  fmt::print("claim answered -> host's WebSocket ready, {} sessions, process engine on loopback\n", sessions);
  print_row("-> start call", split.start);
  print_row("-> host running", split.running);
  print_row("-> WebSocket ready", split.ready);
  print_row("whole", split.whole);
  return 0;
}

// The same claims with the Podman engine as the tests run it (root, runc, a store of
// its own), the runner in this process, its servers on the containers' bridge: the
// host starts in its container and connects through the gateway.
int podman(int sessions) {
  zarnet_runner::testing::RealPodman real("bench");
  if (real.skip()) {
    fmt::print("podman engine: not measured here: {}\n", *real.skip());
    return 0;
  }
  const std::string image = "localhost/zarnet-bench-agent";
  const std::string holder_image = "localhost/zarnet-bench-holder";
  if (auto failed = real.make_image(image, {"/usr/local/bin/zarnet-agent-host"}, true)) die(*failed);
  if (auto failed = real.make_image(holder_image, {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, false)) {
    die(*failed);
  }
  const auto holder = fmt::format("zarnet-bench-holder-{}", getpid());
  if (!real.podman({"run", "--detach", "--rm", "--name", holder, "--network", "podman", holder_image})) {
    die("podman cannot start a container on its default network");
  }
  const auto bridge = real.bridge_address();
  if (!bridge) die("podman's default network has no gateway address");

  Claims claims(sessions, *bridge);
  namespace runner = zarnet_runner;
  auto config = runner::testing::config_for(
      runner::sandbox::Container{runner::sandbox::Engine::Podman, image, "runc"}, real.root() / "data",
      claims.chat.base_url(), "host.containers.internal", {boost::asio::ip::make_address(*bridge), 0});
  config.idle_secs = 0;
  config.model_keys.emplace("anthropic", zarnet_platform::Secret("sk-bench"));

  boost::asio::io_context io;
  auto [writer, stop] = zarnet_platform::async::make_watch(false);
  runner::SessionRun run_session = [](runner::Claimed claimed, std::shared_ptr<const runner::Runtime> runtime,
                                      runner::Stop stop) {
    return runner::run_session(std::move(claimed), std::move(runtime), std::move(stop));
  };
  boost::asio::co_spawn(io, runner::run(std::move(config), stop, io.get_executor(), std::move(run_session)),
                        boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  claims.follow(std::chrono::seconds(60));
  writer.set(true);
  for (auto& t : threads) t.join();
  real.podman(runner::sandbox::remove_args(runner::sandbox::Engine::Podman, holder));

  Split split;
  for (int i = 0; i < sessions; ++i) {
    split.start.push_back(ms(claims.started[i] - claims.claimed[i]));
    split.whole.push_back(ms(claims.ready[i] - claims.claimed[i]));
  }
  fmt::print("claim answered -> host's WebSocket ready, {} sessions, podman engine (runc) through the gateway\n",
             sessions);
  print_row("-> start call", split.start);
  print_row("whole", split.whole);
  return 0;
}

struct Memory {
  long rss = 0, anon = 0, file = 0, pss = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  auto read = [](const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return 0L;
  };
  const auto status = fmt::format("/proc/{}/status", pid);
  m.rss = read(status, "VmRSS:");
  m.anon = read(status, "RssAnon:");
  m.file = read(status, "RssFile:");
  m.pss = read(fmt::format("/proc/{}/smaps_rollup", pid), "Pss:");
  return m;
}

// A process and all its descendants, from /proc.
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[at]) tree.push_back(pid);
    }
  }
  return tree;
}

// User plus system time of the processes, in seconds.
double cpu_seconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (const pid_t pid : pids) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int at = 3; fields >> field && at <= 15; ++at) {
      if (at >= 14) ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int idle(int sessions, int seconds) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("zarnet-runner-idle-{}", getpid());
  std::filesystem::create_directories(folder);
  Claims claims(sessions, "127.0.0.1", false);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "NO_COLOR=1",
                                     "ZARNET_SERVER=" + claims.chat.base_url(),
                                     "ZARNET_RUNNER_TOKEN=runner-token",
                                     "ZARNET_SANDBOX=process",
                                     std::string("ZARNET_HOST_BIN=") + ZARNET_AGENT_HOST,
                                     "ZARNET_RELAY_LISTEN=127.0.0.1:0",
                                     "ZARNET_RUNNER_DATA=" + (folder / "data").string(),
                                     "ZARNET_IDLE_SECS=3600",
                                     "ZARNET_MODEL_KEY_ANTHROPIC=sk-bench",
                                     "TMP=" + folder.string()};
  int input = -1;
  const pid_t runner = spawn(ZARNET_RUNNER, env, input);
  const auto n = static_cast<std::size_t>(sessions);
  if (!claims.chat.wait_until([n](const zarnet_testing::FakeChatServer& s) { return s.connections_ready() >= n; },
                              std::chrono::seconds(120))) {
    die(fmt::format("only {} of {} sessions connected", claims.chat.connections_ready(), sessions));
  }
  // Every session has answered its first turn, then settles.
  for (int i = 0; i < 600 && claims.models.call_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (claims.models.call_count() < n) die("not every session answered its first turn");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto pids = tree_of(runner);
  Memory runner_memory = memory_of(runner), all;
  for (const pid_t pid : pids) {
    const auto m = memory_of(pid);
    all.rss += m.rss;
    all.pss += m.pss;
  }
  const double before = cpu_seconds(pids);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpu_seconds(pids) - before;

  kill(runner, SIGTERM);
  int status = 0;
  waitpid(runner, &status, 0);
  close(input);
  // A host that outlived its runner goes too; these are this bench's own children's.
  for (const pid_t pid : pids) {
    if (pid != runner) kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(folder);

  fmt::print("{} idle sessions, process engine on loopback: {} processes (the runner and its hosts)\n", sessions,
             pids.size());
  fmt::print("  memory (KiB)   runner rss {} pss {}; all rss {} pss {}; per session pss {:.0f}\n", runner_memory.rss,
             runner_memory.pss, all.rss, all.pss,
             static_cast<double>(all.pss - runner_memory.pss) / static_cast<double>(sessions));
  fmt::print("  CPU while idle over {} s: {:.1f} ms in all, {:.3f}% of one core, {:.2f} ms per session per minute\n",
             seconds, used * 1e3, used * 100.0 / seconds, used * 1e3 * 60.0 / seconds / sessions);
  return 0;
}

int rss(int messages, int turns) {
  // The host waiting for its launch line.
  int input = -1;
  const pid_t idle = spawn(ZARNET_AGENT_HOST, {"PATH=/usr/bin:/bin"}, input);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto waiting = memory_of(idle);
  close(input);
  waitpid(idle, nullptr, 0);

  const auto key = zarnet_testing::test_key(1);
  zarnet_testing::FakeChatServer chat({.community = std::string(community),
                                       .key = key.public_key(),
                                       .actor = std::string(agent_did),
                                       .key_id = "key-1",
                                       .session_token = "session-token"});
  zarnet_testing::PlaceRoutes place(chat, {.agent = std::string(agent_did), .channel = std::string(channel)});
  zarnet_testing::FakeModelServer models;
  if (auto filled = planning::fill(chat, messages); !filled) die(filled.error());
  for (int i = 1; i < turns; ++i) {
    models.script(ModelApi::messages,
                  answer::said(ModelApi::messages, {.text = "Looking further.",
                                                    .calls = {{fmt::format("toolu_{}", i), "get_time",
                                                               {{"timezone", "Europe/Paris"}}}},
                                                    .usage = {.input = 5000, .output = 50}}));
  }
  models.script(ModelApi::messages,
                answer::text(ModelApi::messages, "Here is what is left.", {.input = 6000, .output = 80}));

  api::SessionLaunch launch;
  launch.set_server(chat.base_url());
  *launch.mutable_assignment() = assignment("bench-1", models.base_url());
  launch.mutable_started()->set_session_token("session-token");
  launch.mutable_started()->set_key_id("key-1");
  launch.set_key_secret(std::string(32, '\x01'));
  launch.set_model_token("token");
  const auto line = zarnet_platform::base64::encode(launch.SerializeAsString()) + "\n";

  const pid_t host = spawn(ZARNET_AGENT_HOST, {"PATH=/usr/bin:/bin"}, input);
  write_all(input, line);
  int status = 0;
  rusage usage{};
  // Its input stays open: its end would be a stop.
  wait4(host, &status, 0, &usage);
  close(input);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the host's session failed");
  if (models.call_count() != static_cast<std::size_t>(turns)) die("the session did not run its turns");

  fmt::print("agent host memory (KiB)\n");
  fmt::print("  waiting for its launch line  rss {:6}  (anonymous {}, file-backed {}, proportional {})\n", waiting.rss,
             waiting.anon, waiting.file, waiting.pss);
  fmt::print("  peak in a built-in session   rss {:6}  over {} messages, {} turns\n", usage.ru_maxrss, messages, turns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 30);
  if (mode == "rss") return rss(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) : 20);
  if (mode == "podman") return podman(argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 50, argc > 3 ? std::atoi(argv[3]) : 10);
  die("usage: runner_session_bench latency [sessions] | rss [messages] [turns] | podman [sessions] | idle [sessions] "
      "[seconds]");
}
