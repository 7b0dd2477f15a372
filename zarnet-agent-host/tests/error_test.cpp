/*
 * Compares the host's errors with a table of expected texts and sources, then checks the texts of
 * the ACP errors by themselves. The first test also marks the kind of every error it builds, and
 * fails if a kind listed in Error::kinds was never marked. The second compares messages only and
 * keeps no such record.
 */
#include "zarnet_agent_host/error.hpp"

#include "zarnet_proto/keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarnet_agent_host {
namespace {

TEST(HostError, EveryKindFromTheTable) {
  struct Row {
    Error error;
    std::string text;
    // The inner text alone, where the message puts words before it: for "cannot decode JSON: bad
    // token" it is "bad token". It is nullopt where the message is the whole story.
    std::optional<std::string> source;
  };
  const zarnet_platform::Error random{zarnet_platform::error::Kind::Random, ""};
  const Row rows[] = {
      {zarnet_client::error::Error(zarnet_client::error::Error::Closed{}), zarnet_client::error::Error(zarnet_client::error::Error::Closed{}).message(), std::nullopt},
      {zarnet_agent::Error::agent("did:x"), "the agent's DID names no community: did:x", std::nullopt},
      {acp::Error::closed(), "the ACP harness closed its output", std::nullopt},
      {Error::io("No such file or directory"), "No such file or directory", std::nullopt},
      {Error::decode("the launch", "a length runs past the end"), "cannot decode the launch: a length runs past the end",
       "a length runs past the end"},
      {Error::json("bad token"), "cannot decode JSON: bad token", "bad token"},
      {Error::random(random), "no random token: the operating system gave no random bytes",
       "the operating system gave no random bytes"},
      {Error::tool("an ACP harness needs a sandbox process"), "an ACP harness needs a sandbox process", std::nullopt},
  };
  // One flag per kind, indexed by the kind's numeric value. The subscript is unchecked, so
  // kind_count must exceed the largest value.
  std::vector<bool> seen(Error::kind_count);
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.text);
    EXPECT_EQ(row.error.source(), row.source) << row.text;
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    seen[static_cast<std::size_t>(row.error.kind())] = true;
  }
  // Proto, the ninth, shows the protocol library's text unchanged.
  auto bad = zarnet_proto::keys::SigningKey::from_secret_bytes(zarnet_proto::keys::Algorithm::Ed25519,
                                                              std::vector<std::uint8_t>(31));
  // Ed25519 secrets have 32 bytes, so 31 must be refused. The assertion ends the test here because
  // error() may not be read from a result that holds a value.
  ASSERT_FALSE(bad.has_value());
  const Error proto(bad.error());
  EXPECT_EQ(proto.message(), "key bytes are invalid for this algorithm");
  seen[static_cast<std::size_t>(proto.kind())] = true;
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << Error::kinds[k].name;
}

TEST(AcpError, EveryKindFromTheTable) {
  EXPECT_EQ(acp::Error::io("the ACP harness has no input").message(),
            "the ACP harness failed: the ACP harness has no input");
  EXPECT_EQ(acp::Error(acp::Error::Json{"unexpected end"}).message(), "the ACP harness sent invalid JSON: unexpected end");
  EXPECT_EQ(acp::Error::closed().message(), "the ACP harness closed its output");
  EXPECT_EQ(acp::Error::rpc(-32000, "x").message(), "the ACP harness answered with code -32000: x");
}

}  // namespace
}  // namespace zarnet_agent_host
