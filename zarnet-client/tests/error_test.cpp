/*
 * Checks how client errors read as text for people and in debug form, and how numeric server codes
 * become errors. A shared table pairs sample errors with the two strings they must give, and a
 * helper from the testing library is handed that table. The remaining tests build errors directly,
 * to look at a wrapped protocol error and at codes inside and outside the known range.
 */
#include "zarnet_client/error.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "zarnet_testing/error_cases.hpp"

namespace zarnet_client::error {
namespace {

using Case = zarnet_testing::KindCase<Error>;

const std::vector<Case>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Each row holds the error, its message() and its debug(). The Api row shows how they
  // differ: code 6 reads as RateLimited in both, but the wait of 1500 appears only in the debug
  // form.
  static const std::vector<Case> table = {
      {Error::Http{{zarnet_platform::error::Kind::Connect, "refused"}},
       "HTTP request failed: cannot connect to the server: refused", R"(Http(Connect("refused")))"},
      {Error::WebSocket{"stream truncated"}, "WebSocket failed: stream truncated",
       R"(WebSocket("stream truncated"))"},
      {Error::Decode{"Message.poll: a length runs past the end"},
       "cannot decode the server's answer: Message.poll: a length runs past the end",
       R"(Decode("Message.poll: a length runs past the end"))"},
      {Error::Json{"unexpected end of input"}, "cannot encode or decode JSON: unexpected end of input",
       R"(Json("unexpected end of input"))"},
      {Error::Sign{zarnet_proto::error::Error::Random{}},
       "cannot sign: system random number generator failed", "Sign(Random)"},
      {Error::Api{6, "slow down", 1500}, "server refused (RateLimited): slow down",
       R"(Api { code: RateLimited, message: "slow down", retry_after_ms: 1500 })"},
      {Error::Protocol{"no file in the answer"}, "unexpected answer from the server: no file in the answer",
       R"(Protocol("no file in the answer"))"},
      {Error::Closed{}, "the connection is closed", "Closed"},
      {Error::Timeout{}, "timed out", "Timeout"},
  };
  return table;
}

TEST(ClientError, EveryKindHasItsTextAndDebugForm) {
  zarnet_testing::expect_every_kind<Error>(cases());
}

TEST(ClientError, SignCarriesTheProtocolErrorWithItsFields) {
  // One byte over the limit, with two different numbers, so that swapping size and max would show
  // in both texts.
  const Error e = Error::Sign{zarnet_proto::error::Error::TooLarge{65537, 65536}};
  EXPECT_EQ(e.message(), "cannot sign: event is 65537 bytes, more than the 65536-byte limit");
  EXPECT_EQ(e.debug(), "Sign(TooLarge { size: 65537, max: 65536 })");
  EXPECT_EQ(Error(Error::Sign{zarnet_proto::error::Error::InvalidHeader{"scope is empty"}}).debug(),
            R"(Sign(InvalidHeader("scope is empty")))");
}

TEST(ClientError, CodesHaveTheirShortNamesAndUnknownCodesReadAsUnspecified) {
  // The position is the code, so names[6] must stay "RateLimited"; reordering the list breaks the
  // match.
  const std::string_view names[] = {"Unspecified", "Unauthenticated", "Forbidden", "FlowBlocked",
                                    "InvalidEvent", "UnknownType", "RateLimited", "TooLarge",
                                    "Conflict", "NotFound", "Unavailable", "Internal"};
  for (std::int32_t code = 0; code < 12; ++code) {
    EXPECT_EQ(Error::api(code, "m", 0), (Error::Api{code, "m", 0}));
    EXPECT_EQ(Error::api(code, "m", 0).message(), fmt::format("server refused ({}): m", names[code]));
  }
  // 12 is the first number past the names above and -1 lies below them. Both become code 0, while
  // the message and the wait of 5 are kept.
  for (const std::int32_t code : {12, -1, 1000}) {
    EXPECT_EQ(Error::api(code, "busy", 5), (Error::Api{0, "busy", 5})) << code;
    EXPECT_EQ(Error::api(code, "busy", 5).message(), "server refused (Unspecified): busy");
  }
  // retry_after_ms is for callers and stays out of the text.
  EXPECT_EQ(Error::api(10, "", 0).message(), "server refused (Unavailable): ");
}

}  // namespace
}  // namespace zarnet_client::error
