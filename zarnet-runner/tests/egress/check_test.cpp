#include "zarnet_runner/egress/check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "zarnet_testing/http_server.hpp"

namespace {

using namespace zarnet_runner::proxy;
namespace asio = boost::asio;
namespace api = zarnet::api::v1;

class ServerCheck : public ::testing::Test {
 protected:
  ServerCheck() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ServerCheck() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  bool locked(const std::string& session) {
    const auto check =
        egress_check(server_watch(zarnet_client::http::Http(io_.get_executor(), server.base_url() + "/")
                                      .with_session("runner-token")));
    return asio::co_spawn(io_, check(session), asio::use_future).get();
  }

  static zarnet_testing::Response answer(bool egress_locked) {
    api::WatchSessionResponse response;
    response.set_egress_locked(egress_locked);
    return {.status = 200, .headers = {{"Content-Type", "application/x-protobuf"}}, .body = response.SerializeAsString()};
  }

  zarnet_testing::HttpServer server;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(ServerCheck, AsksTheSessionsWatchWithoutWaiting) {
  server.once("/v1/runner/sessions/watch", answer(false));
  server.once("/v1/runner/sessions/watch", answer(true));
  EXPECT_FALSE(locked("session-1"));
  EXPECT_TRUE(locked("session-2"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/runner/sessions/watch");
  EXPECT_EQ(first.header("Authorization"), "Bearer runner-token");
  EXPECT_EQ(first.header("Content-Type"), "application/x-protobuf");
  api::WatchSessionRequest sent;
  ASSERT_TRUE(sent.ParseFromString(first.body));
  EXPECT_EQ(sent.session(), "session-1");
  EXPECT_EQ(sent.wait_ms(), 0u);
  EXPECT_FALSE(sent.egress_locked());
}

TEST_F(ServerCheck, CountsEveryFailureAsLocked) {
  api::ErrorResponse refusal;
  refusal.set_message("no such runner");
  server.once("/v1/runner/sessions/watch", zarnet_testing::Response{.status = 401, .body = refusal.SerializeAsString()});
  server.once("/v1/runner/sessions/watch", zarnet_testing::Response{.status = 502, .body = "<html>"});
  server.once("/v1/runner/sessions/watch", zarnet_testing::Response{.status = 200, .body = "\xff\xff\xff"});
  EXPECT_TRUE(locked("s"));
  EXPECT_TRUE(locked("s"));
  EXPECT_TRUE(locked("s"));
}

}  // namespace
