// The audience rule in the tools' words: what a read would cost, where the agent may
// write, the conversations by name, and the wording of hand-offs. The rule itself is
// the server's and the place's; these functions only read its answers.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace zarnet_agent::tools {

namespace api = zarnet::api::v1;

// Compares two answers of the server, matched by channel id. A conversation counts as lost only
// when it was writable in now and is not in after: with A writable and B closed in now, and both
// closed in after, only A is listed. One that now does not hold is skipped as well. An empty
// result means the read costs nothing, and read_cost lets the read go ahead on it.
std::vector<std::string> cost(const api::AgentFlowResponse& now, const api::AgentFlowResponse& after) {
  std::vector<std::string> lost;
  for (const auto& closed : after.conversations()) {
    if (closed.writable()) continue;
    const bool was_open = std::ranges::any_of(now.conversations(), [&](const api::FlowConversation& before) {
      return before.channel() == closed.channel() && before.writable();
    });
    if (!was_open) continue;
    lost.push_back(closed.here() ? fmt::format("{} (here: your answer would become a draft)", closed.name())
                                 : closed.name());
  }
  // Only the change from open to locked is a cost. If the web was locked already, the read takes
  // nothing more away.
  if (after.egress_locked() && !now.egress_locked()) lost.emplace_back("the open web (only trusted hosts after it)");
  return lost;
}

// Joins the names with commas, in the order given; an empty list gives an empty string.
std::string sources(const google::protobuf::RepeatedPtrField<api::FlowSource>& read) {
  std::string out;
  for (const auto& source : read) {
    if (!out.empty()) out += ", ";
    out += source.name();
  }
  return out;
}

// One line for each conversation, then what was read, then the state of the web. For a closed
// conversation, blocking() supplies the sources that someone there cannot read.
std::string where_to_write(const api::AgentFlowResponse& flow) {
  std::vector<std::string> lines;
  for (const auto& conversation : flow.conversations()) {
    const std::string label =
        conversation.here() ? fmt::format("{} (where you work)", conversation.name()) : conversation.name();
    lines.push_back(conversation.writable()
                        ? fmt::format("- {}: you may write.", label)
                        : fmt::format("- {}: you may not write; someone there cannot read {}.", label,
                                      sources(conversation.blocking())));
  }
  lines.push_back(fmt::format("You read: {}.", sources(flow.read())));
  lines.emplace_back(flow.egress_locked() ? "Your web reaches only the hosts the runner trusts, since you read a "
                                            "conversation not every member can read."
                                          : "Your web is open.");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string writable_brief(const api::AgentFlowResponse& flow) {
  const auto writable = std::ranges::count_if(flow.conversations(), &api::FlowConversation::writable);
  return fmt::format("{} of {} writable", writable, flow.conversations_size());
}

// A conversation without a name is treated as a direct one, so no bare "#" is ever shown.
std::string channel_label(const api::ChannelInfo& channel) {
  return channel.name().empty() ? std::string("a direct conversation") : fmt::format("#{}", channel.name());
}

// Finds a conversation the agent is a member of, by id or by name, and returns the first match in
// list order. The text is taken by value so that it lives in the coroutine frame across the wait
// for the channel list.
Task<api::ChannelInfo> channel_named(place::Place& place, std::string text) {
  const std::string asked(text::trim(text));
  // This view points into asked, which therefore has to stay unchanged while it is used. The name
  // loses its leading # signs, so "##General" is looked up as "general", while the id is compared
  // with the trimmed text as given.
  std::string_view name = asked;
  while (name.starts_with('#')) name.remove_prefix(1);
  const std::string wanted = text::lower(name);

  auto channels = co_await place.http().list_channels();
  if (!channels) co_return std::unexpected(Error{std::move(channels.error())});
  for (auto& channel : *channels) {
    // Channels the agent has not joined are passed over, so asking for one gives the same error as
    // a name that does not exist. The name test below skips nameless channels; otherwise asking
    // for "#" would match a direct conversation.
    if (!channel.member()) continue;
    // Ids are compared exactly; only names go by case.
    if (channel.id() == asked || (!channel.name().empty() && text::lower(channel.name()) == wanted)) {
      co_return std::move(channel);
    }
  }
  co_return std::unexpected(Error::tool(fmt::format("you are in no conversation named {}", asked)));
}

// The message is already posted in both cases; allowed only decides whether the text says that the
// agents were called or that the limit stopped it.
Answer handoff_reply(std::span<const std::string> names, bool allowed) {
  const std::string joined = fmt::format("{}", fmt::join(names, ", "));
  if (allowed) {
    return {.text = fmt::format("Posted. {} takes it on in its own session and answers where it was called (in the "
                                "conversation or a thread); its reply mentioning you wakes you.",
                                joined),
            .summary = fmt::format("handed off to {}", joined)};
  }
  return {.text = fmt::format("Posted, but {} is not called: agents may hand off at most {} times in a thread "
                              "without a person writing. Ask a person to go on.",
                              joined, handoff_limit),
          .summary = fmt::format("could not hand off to {}", joined)};
}

}  // namespace zarnet_agent::tools
