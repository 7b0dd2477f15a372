/*
 * Checks that the runner's error type keeps its table of kinds in enum order, and that each sample
 * error reports the expected kind and the same text through `text()` and `fmt`.
 */
#include "zarnet_runner/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarnet_runner {
namespace {

TEST(RunnerError, TableFollowsTheKinds) {
  for (std::size_t i = 0; i < Error::kinds.size(); ++i) {
    // The entry at index 2 must hold the kind whose value is 2, so a kind's number can index the
    // table.
    EXPECT_EQ(static_cast<std::size_t>(Error::kinds[i].kind), i) << Error::kinds[i].name;
  }
}

TEST(RunnerError, EveryKindsText) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string text;
  };
  // The first four rows convert implicitly from other libraries' errors. The client row takes its
  // expected text from `message()`, so it checks that the text passes through unchanged, not its
  // wording.
  const std::vector<Case> cases{
      {zarnet_client::error::Error(zarnet_client::error::Error::Closed{}), Error::Kind::Client,
       zarnet_client::error::Error(zarnet_client::error::Error::Closed{}).message()},
      {zarnet_proto::error::Error(zarnet_proto::error::Error::InvalidKey{}), Error::Kind::Protocol,
       "key bytes are invalid for this algorithm"},
      {relay::Error{relay::error::Kind::Listen, "Address already in use"}, Error::Kind::Relay,
       "the relay cannot listen: Address already in use"},
      {relay::Error{relay::error::Kind::Random, "no bytes"}, Error::Kind::Relay, "no random token: no bytes"},
      {Error::sandbox("podman network: msg"), Error::Kind::Sandbox, "the sandbox failed: podman network: msg"},
      {Error::random_key("no bytes"), Error::Kind::RandomKey, "no random key: no bytes"},
      {Error::http_client(zarnet_platform::Error{zarnet_platform::error::Kind::Setup, ""}), Error::Kind::HttpClient,
       "no HTTP client: cannot set up the HTTP client"},
  };
  for (const auto& c : cases) {
    // A mismatch doesn't stop the loop; the expected text tells which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace zarnet_runner
