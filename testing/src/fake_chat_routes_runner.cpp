#include "zarnet_testing/fake_chat_routes_runner.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_proto/pb.hpp"

#include <optional>

namespace zarnet_testing {
namespace {

namespace api = zarnet::api::v1;

template <class M>
std::optional<M> read(const Request& request) {
  M message;
  if (!zarnet_proto::pb::decode(request.body, message)) return std::nullopt;
  return message;
}

// An answer from the decoded request, or 400 when it does not decode.
template <class M, class F>
Handler decoding(F answer) {
  return [answer](const Request& request) -> Answer {
    auto asked = read<M>(request);
    if (!asked) return refuse(400, api::ERROR_CODE_UNSPECIFIED, "cannot decode the request");
    return answer(*asked);
  };
}

Handler with_token(std::string token, Handler handler) {
  if (token.empty()) return handler;
  return [bearer = "Bearer " + token, handler = std::move(handler)](const Request& request) -> Answer {
    if (request.header("Authorization") != bearer) {
      return refuse(401, api::ERROR_CODE_UNAUTHENTICATED, "not a runner of this community");
    }
    return handler(request);
  };
}

}  // namespace

RunnerRoutes::RunnerRoutes(FakeChatServer& server) : RunnerRoutes(server, Options{}) {}

RunnerRoutes::RunnerRoutes(FakeChatServer& server, Options options) : http_(server.http()) {
  auto add = [&](std::string_view path, Handler handler) {
    http_.route("POST", std::string(path), with_token(options.token, std::move(handler)));
  };
  add(runner_api::reset, [](const Request&) -> Answer { return reply(api::ResetRunnerResponse()); });
  add(runner_api::claim, decoding<api::ClaimSessionRequest>([](const auto&) -> Answer { return Hold{}; }));
  add(runner_api::session_start, decoding<api::StartSessionRequest>([](const api::StartSessionRequest& asked) -> Answer {
        api::StartSessionResponse started;
        started.set_session_token("session-token-" + asked.session());
        started.set_key_id("key-" + asked.session());
        return reply(started);
      }));
  add(runner_api::session_watch, decoding<api::WatchSessionRequest>([](const api::WatchSessionRequest& asked) -> Answer {
        if (asked.wait_ms() > 0) return Hold{};
        return reply(api::WatchSessionResponse());
      }));
  add(runner_api::session_usage,
      decoding<api::ReportUsageRequest>([](const auto&) -> Answer { return reply(api::ReportUsageResponse()); }));
  add(runner_api::session_stop,
      decoding<api::StopSessionRequest>([](const auto&) -> Answer { return reply(api::StopSessionResponse()); }));
  add(runner_api::push_claim, decoding<api::ClaimPushRequest>([](const auto&) -> Answer { return Hold{}; }));
  add(runner_api::push_finish,
      decoding<api::FinishPushRequest>([](const auto&) -> Answer { return reply(api::FinishPushResponse()); }));
}

void RunnerRoutes::once(std::string_view path, Answer answer) { http_.once(std::string(path), std::move(answer)); }

void RunnerRoutes::always(std::string_view path, Answer answer) { http_.answer(std::string(path), std::move(answer)); }

std::vector<Request> RunnerRoutes::requests(std::string_view path) const { return http_.requests(path); }

std::size_t RunnerRoutes::count(std::string_view path) const { return http_.requests(path).size(); }

bool RunnerRoutes::wait(std::string_view path, std::size_t n, std::chrono::milliseconds within) const {
  return http_.wait_requests(path, n, within);
}

}  // namespace zarnet_testing
