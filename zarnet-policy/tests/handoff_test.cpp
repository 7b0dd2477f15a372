/*
 * Checks the hand-off decision from the side of one agent, me, in the community did:x. Each row
 * gives an author, the mentioned ids and a hop count, and a single loop passes them to calls and
 * reports a mismatch by the row's name.
 */
#include "zarnet_policy/handoff.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zarnet_policy::handoff {
namespace {

constexpr std::string_view community = "did:x";
constexpr std::string_view me = "did:x:a:me";
const std::string other_agent = "did:x:a:other";
const std::string person = "did:x:u:alice";
const std::string other_person = "did:x:u:bob";
// The id again as a std::string, because the author and mention fields of Case hold strings and a
// string_view does not convert to them implicitly.
const std::string me_text(me);

struct Case {
  std::string_view name;
  std::string author;
  std::vector<std::string> mentioned;
  std::uint32_t hops;
  bool calls;
};

TEST(Handoff, DecidesWhetherAMessageCallsTheAgent) {
  // Hop counts 5 and 6 straddle max_hops. The rows by did:y:a:bot use 9, past the limit, and still
  // expect a call, since is_agent refuses an id from outside did:x.
  const Case cases[] = {
      {"own message, even mentioning itself", me_text, {me_text}, 0, false},
      {"agent mentions me below the limit", other_agent, {me_text}, 5, true},
      {"agent mentions me at the limit", other_agent, {me_text}, 6, false},
      {"agent mentions me past the limit", other_agent, {me_text}, 100, false},
      {"person mentions me at any count", person, {me_text}, 1000, true},
      {"person mentions me and another agent", person, {other_agent, me_text}, 0, true},
      {"person mentions nobody", person, {}, 3, true},
      {"person mentions only another agent", person, {other_agent}, 0, false},
      {"person mentions only other people", person, {other_person}, 0, true},
      {"person mentions a person and another agent", person, {other_person, other_agent}, 0, false},
      {"agent mentions nobody", other_agent, {}, 0, false},
      {"agent mentions a person", other_agent, {person}, 0, false},
      {"another community's agent is a person", "did:y:a:bot", {}, 9, true},
      {"a mention of me by another community's agent", "did:y:a:bot", {me_text}, 9, true},
      {"a mention must match exactly", person, {"did:x:a:me2"}, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calls(community, me, c.author, c.mentioned, c.hops), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace zarnet_policy::handoff
