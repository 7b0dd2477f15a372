// The tool list in its fixed order, and the declarations of the conversation, people,
// writing-place and web-page tools.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/extras.hpp"
#include "zarnet_agent/fun.hpp"

#include "tools/schema.hpp"

#include <utility>

namespace zarnet_agent::tools {

namespace {

using model::Json;
using model::ToolSpec;
using schema::typed;

// Of read_channel's two parameters only channel is in the required list. confirm stays optional
// because a first call goes without it and may get back the cost instead of the messages;
// requiring it would take that first step away.
std::vector<ToolSpec> writing_places() {
  return {
      {.parameters = object(Json::object(), {}),
       .name = "where_can_i_write",
       .description = "Where you may still write, for what you have read: everyone who reads what you write must be "
                      "able to read all you read."},
      {.parameters = object({{"channel", typed("string", "Its name, such as #eng.")}, {"confirm", schema::confirm()}},
                            {"channel"}),
       .name = "read_channel",
       .description = "Read the latest messages of another conversation you are in. If reading it would stop you "
                      "from writing somewhere, it first says what it would cost, and reads only when called again "
                      "with confirm: true."},
      {.parameters = object({{"text", typed("string")}}, {"text"}),
       .name = "post_draft",
       .description = "When you may not write in this thread, make your answer a draft: only the people here who "
                      "can read all you read see it, and one of them may publish it as their own message."},
  };
}

// Kept apart from the other lists because specs() adds it only when web is true. Designated
// initialisers must follow the order in which ToolSpec declares its fields, so parameters comes
// before name here and in the lists.
ToolSpec web_fetch() {
  return {.parameters = object({{"url", typed("string", "An http or https URL.")}}, {"url"}),
          .name = "web_fetch",
          .description = "Read a public web page, as text."};
}

// Taking more by value lets a list returned by a call move in without a copy, and its specs are
// then moved one by one. Their order is kept, which the fixed order of the tool list relies on. An
// empty list changes nothing.
void append(std::vector<ToolSpec>& out, std::vector<ToolSpec> more) {
  for (auto& spec : more) out.push_back(std::move(spec));
}

}  // namespace

// Schemas that need a key set by hand, such as items or enum, are built as locals first and then
// placed in the list by name. Some parameters mean something by their absence and so stay out of
// the required list: post_message without channel stays in this conversation, vote without options
// withdraws the vote.
std::vector<ToolSpec> thread_and_team() {
  const Json none = Json::object();
  Json options = schema::typed("array", "Option numbers (1 to N) as shown in the poll; none withdraws your vote.");
  // Poll options are numbered from 1, so 0 lies outside the bound. The upper end N differs from
  // poll to poll and so is told only in the description.
  options["items"] = schema::bounded(typed("integer"), 1);
  Json mentions = schema::list_of("string");
  mentions["description"] = "Names or DIDs of the people or agents mentioned.";
  Json role = typed("string");
  // These words must match role_words in team.cpp. find_people looks the word up there and applies
  // no role filter when it finds none, so a word added only here would return people of every
  // role.
  role["enum"] = {"owner", "admin", "member", "guest"};

  return {
      {.parameters = object(none, {}),
       .name = "read_thread",
       .description = "Read the whole thread, every message from the first."},
      {.parameters = object({{"text", typed("string")},
                             {"channel", typed("string", "Another conversation you belong to, such as #planning; "
                                                         "without it, this conversation.")},
                             {"mentions", mentions}},
                            {"text"}),
       .name = "post_message",
       .description = "Post a message here now, before your final reply: for what people must see while you work, or "
                      "to call people or agents by mentioning them. Give channel to post at the top of another "
                      "channel you belong to. An agent you mention works on it in its own session."},
      {.parameters = object({{"message", schema::message()}}, {"message"}),
       .name = "open_thread",
       .description = "Answer in a thread on a message instead of at the top of the conversation, only when someone "
                      "explicitly asks you to open or use a thread. Give the short id of the message the thread "
                      "starts on; your replies from then on go in that thread."},
      {.parameters = object({{"message", schema::message()}, {"emoji", typed("string")}}, {"message", "emoji"}),
       .name = "react",
       .description = "React to a message of the thread with an emoji."},
      {.parameters = object({{"message", schema::message()}, {"options", options}}, {"message"}),
       .name = "vote",
       .description = "Vote on a poll of this conversation or thread. Give the poll message's short id and the "
                      "numbers of the options to choose, as numbered in the poll (1 to N): one for a single-choice "
                      "poll, several for a multiple-choice poll. Give no options to withdraw your vote. Your latest "
                      "vote replaces the earlier one."},
      {.parameters = object({{"message", schema::message()}, {"text", typed("string")}}, {"message", "text"}),
       .name = "edit_message",
       .description = "Replace the text of one of your own messages."},
      {.parameters = object({{"message", schema::message()}}, {"message"}),
       .name = "delete_message",
       .description = "Delete one of your own messages."},
      {.parameters = object(none, {}),
       .name = "list_members",
       .description =
           "The people and agents of this conversation, with their role, title and whether they are active now."},
      {.parameters = object({{"person", typed("string", "Their DID or name.")}}, {"person"}),
       .name = "read_profile",
       .description = "The profile of someone of the community: name, title, role, pronouns, time zone, presence."},
      {.parameters = object({{"query", typed("string", "Words of a name or title.")},
                             {"role", role},
                             {"group", typed("string", "Handle or name of a group.")}},
                            {}),
       .name = "find_people",
       .description =
           "Find people of the community by name or title, by role, or by group. All criteria given must match."},
      {.parameters = object(none, {}),
       .name = "who_is_active",
       .description = "Who of this conversation is active now."},
  };
}

// The turn loop calls this once per task, while building the first request, so the model sees one
// list through all the steps of that task. web counts in two places: extras::specs gets it in the
// middle of the list, and web_fetch depends on it at the end.
std::vector<ToolSpec> specs(bool web, const std::optional<code::Code>& code) {
  std::vector<ToolSpec> out = thread_and_team();
  append(out, writing_places());
  append(out, memory::specs());
  append(out, documents::specs());
  append(out, people::specs());
  append(out, calls::specs());
  append(out, extras::specs(web));
  append(out, fun::specs());
  if (code) append(out, code->specs());
  if (web) out.push_back(web_fetch());
  return out;
}

}  // namespace zarnet_agent::tools
