/*
 * Pins the text, debug form, source and kind of the agent's Error through two tests. The table in
 * cases() pairs each error with the strings it must give, and expect_every_kind takes that table
 * together with a lambda for the checks peculiar to this type. The second test wraps errors that
 * carry a cause of their own and follows that cause out through source(), with one connection
 * failure shared between the client and model wrappers.
 */
#include "zarnet_agent/error.hpp"

#include <gtest/gtest.h>

#include "zarnet_testing/error_cases.hpp"

#include <vector>

namespace zarnet_agent {
namespace {

struct Case {
  Error error;
  std::string_view message;
  std::string_view debug;
  std::optional<std::string> source;
};

const zarnet_platform::Error refused{zarnet_platform::error::Kind::Connect, "refused"};

// Built on the first call and kept for the rest of the run, so the reference stays valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {zarnet_client::error::Error{zarnet_client::error::Error::Timeout{}}, "timed out", "Client(Timeout)",
       std::nullopt},
      {zarnet_proto::error::Error{zarnet_proto::error::Error::Random{}}, "system random number generator failed",
       "Proto(Random)", std::nullopt},
      {Error::decode("EventHeader.refs: a length runs past the end"),
       "cannot decode an event: EventHeader.refs: a length runs past the end",
       R"(Decode("EventHeader.refs: a length runs past the end"))", "EventHeader.refs: a length runs past the end"},
      {model::ModelError{model::ModelError::Status{401, "invalid x-api-key"}},
       "the model API answered 401: invalid x-api-key",
       R"(Model(Status { status: 401, message: "invalid x-api-key" }))", std::nullopt},
      {Error::agent("did:zarnet:c1:planner"), "the agent's DID names no community: did:zarnet:c1:planner",
       R"(Agent("did:zarnet:c1:planner"))", std::nullopt},
      {Error::tool("no message abc in this thread"), "no message abc in this thread",
       R"(Tool("no message abc in this thread"))", std::nullopt},
  };
  return table;
}

TEST(AgentError, EveryKindHasItsTextDebugFormAndSource) {
  zarnet_testing::expect_every_kind<Error>(cases(), [](const Case& c) {
    EXPECT_EQ(c.error.source(), c.source);
    // Both accessors are compared with kind() in each row, so a row of another kind also proves
    // that is_tool() is false and client() is null there.
    EXPECT_EQ(c.error.is_tool(), c.error.kind() == Error::Kind::Tool);
    EXPECT_EQ(c.error.client() != nullptr, c.error.kind() == Error::Kind::Client);
  });
}

TEST(AgentError, WrappedErrorsKeepTheirCauses) {
  const Error http{zarnet_client::error::Error{zarnet_client::error::Error::Http{refused}}};
  EXPECT_EQ(http.source(), refused.text());
  EXPECT_EQ(http.client()->kind(), zarnet_client::error::Error::Kind::Http);

  const Error model{model::ModelError{model::ModelError::Http{refused}}};
  EXPECT_EQ(model.message(), "cannot reach the model: " + refused.text());
  EXPECT_EQ(model.source(), refused.text());

  const Error decode{zarnet_proto::error::Error{zarnet_proto::error::Error::Decode{"a varint is too long"}}};
  EXPECT_EQ(decode.kind(), Error::Kind::Proto);
  EXPECT_EQ(decode.source(), "a varint is too long");
}

}  // namespace
}  // namespace zarnet_agent
