#pragma once
// The runner's routes on a fake chat server: under /v1/runner/, the reset and the
// claim of sessions, a session's start, watch, usage and stop, and the claim and
// finish of approved pushes. Each answers as a server with nothing going on would; a
// test scripts what happens, and reads every request back decoded from the server's
// HTTP record.
//
//   FakeChatServer server;
//   RunnerRoutes runner{server, {.token = "runner-token"}};
//   runner.once(runner_api::push_claim, reply(claim));      // the next claim gets a push
//   ... the runner claims, pushes and reports ...
//   runner.received<api::FinishPushRequest>(runner_api::push_finish)[0].link();
//
// Unscripted answers: the reset releases nothing; a claim of sessions or of pushes is
// a long poll that is held without work (until the client goes away); a session's
// start gets a session token and key id; a watch with wait_ms 0 answers at once with
// nothing to do, a longer one is held; usage stays within budget; a stop and a finish
// are acknowledged. A request without the expected bearer token gets 401, a body
// that does not decode 400. Scripted answers (once, always) replace all of that.

#include "zarnet_testing/fake_chat_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_testing {

namespace runner_api {
inline constexpr std::string_view reset = "/v1/runner/reset";
inline constexpr std::string_view claim = "/v1/runner/claim";
inline constexpr std::string_view session_start = "/v1/runner/sessions/start";
inline constexpr std::string_view session_watch = "/v1/runner/sessions/watch";
inline constexpr std::string_view session_usage = "/v1/runner/sessions/usage";
inline constexpr std::string_view session_stop = "/v1/runner/sessions/stop";
inline constexpr std::string_view push_claim = "/v1/runner/pushes/claim";
inline constexpr std::string_view push_finish = "/v1/runner/pushes/finish";
}  // namespace runner_api

class RunnerRoutes {
public:
  struct Options {
    // The runner token every call must carry as bearer; empty accepts any.
    std::string token;
  };

  explicit RunnerRoutes(FakeChatServer& server);
  RunnerRoutes(FakeChatServer& server, Options options);
  RunnerRoutes(const RunnerRoutes&) = delete;
  RunnerRoutes& operator=(const RunnerRoutes&) = delete;

  // The next request of the path gets this answer; several queue up in order.
  void once(std::string_view path, Answer answer);
  // From now on every request of the path gets this (after what `once` queued).
  void always(std::string_view path, Answer answer);

  // The requests of the path as they came (headers and raw bodies), in order.
  std::vector<Request> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  bool wait(std::string_view path, std::size_t n, std::chrono::milliseconds within) const;
  // Their bodies decoded; a body that does not decode fails the test.
  template <class M>
  std::vector<M> received(std::string_view path) const {
    std::vector<M> out;
    for (const auto& r : requests(path)) {
      M message;
      EXPECT_TRUE(message.ParseFromString(r.body)) << path << " sent a body that does not decode";
      out.push_back(std::move(message));
    }
    return out;
  }

private:
  HttpServer& http_;
};

}  // namespace zarnet_testing
