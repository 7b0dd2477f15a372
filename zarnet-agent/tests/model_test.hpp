#pragma once
// The one conversation that every dialect's golden body is built from: a system
// text, a user turn with an image, an assistant turn with a text and two tool
// calls, a user turn whose text comes before its two tool results, and two tools.

#include "zarnet_agent/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarnet_agent::model::testing {

inline Request shared_request() {
  Request request;
  request.system = "You are Ada.";
  request.tools = {
      ToolSpec{.parameters = Json::parse(R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})"),
               .name = "read_thread",
               .description = "Read a thread."},
      ToolSpec{.parameters = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"),
               .name = "post_message",
               .description = "Post a message."},
  };
  request.turns = {
      Turn{Role::user,
           {Text{"What is in this picture?"}, Image{"image/png", {0x89, 'P', 'N', 'G'}}}},
      Turn{Role::assistant,
           {Text{"Let me look."},
            ToolCall{"call_1", "read_thread", Json{{"id", "abc"}}},
            ToolCall{"call_2", "post_message", Json{{"text", "hi"}}}}},
      Turn{Role::user,
           {Text{"Here you go."},
            ToolResult{"call_1", "thread text", false},
            ToolResult{"call_2", "failed: no", true}}},
  };
  request.max_tokens = 4096;
  return request;
}

// An answer that a dialect's parser must refuse, and the Answer text it gives.
struct Refused {
  std::string_view answer;
  std::string_view text;
};

template <class Parse, std::size_t N>
void expect_refused(Parse parse, const Refused (&cases)[N]) {
  for (const auto& c : cases) {
    const auto reply = parse(Json::parse(c.answer));
    ASSERT_FALSE(reply.has_value()) << c.answer;
    EXPECT_EQ(reply.error().message(), "unexpected answer from the model API: " + std::string(c.text))
        << c.answer;
  }
}

}  // namespace zarnet_agent::model::testing
