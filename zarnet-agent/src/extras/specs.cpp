// The declarations of the chat extras, in their fixed order.

#include "zarnet_agent/extras.hpp"

#include "tools/schema.hpp"

namespace zarnet_agent::extras {

using model::Json;
using model::ToolSpec;
using tools::object;
using tools::schema::bounded;
using tools::schema::typed;

// Builds a fresh list on each call. The names must be those of the table in extras.cpp, because
// call() finds the handler by name. The second argument of object lists the required keys. The
// handlers shown beside this still check what they get, so the schema guides the model while the
// refusals enforce the rules: string() refuses a blank message even though the schema asks only
// for the key.
std::vector<ToolSpec> specs(bool web) {
  // Shared by the tools that point at one message. Handlers such as close_poll, unreact and
  // message_link pass the value to place.find, so it has to describe a short id that can be found
  // from this place.
  const Json message = tools::schema::message();
  // For the options of create_poll and ask_choice and the people of ask_choice. In create_poll the
  // array is read by strings(), which skips items that are not strings.
  const Json texts = tools::schema::list_of("string");
  const Json text = typed("string");
  // No range of its own: bounded adds one where a tool needs it. The time arguments use it bare,
  // and parse_when refuses what lies out of range.
  const Json integer = typed("integer");
  // One wording for the three tools that filter by name. The key is optional in each of them, and
  // both the emoji and the agent filter take an empty query as a wish for the whole list.
  const Json name_words = typed("string", "Words of a name.");
  const Json timezone = typed("string", "Defaults to UTC.");
  // Goes with the tools that can read another conversation. In list_pins it is what read_where
  // looks for: the first call without it returns the cost, and a second call with it does the
  // read.
  const Json confirm = tools::schema::confirm();
  // Any JSON object; the schema says nothing of its type.
  Json input = Json::object();
  // Only start_workflow takes this. It is built by hand because typed would add a type.
  input["description"] = "Input variables as a JSON object.";

  // Some rules of the handlers cannot be put into the required keys and stand only in the
  // descriptions. schedule_message and remind_later require just the text, although parse_when
  // also needs one of the four time keys and refuses a call without any. make_countdown requires
  // nothing, since countdown falls back to 60 seconds and "Time is up!"; its schema sets the lower
  // bound of 1, while the upper bound of one year is checked in the handler. Numbers and defaults
  // named in these texts, such as 2 to 10 options, have to follow the code of the handlers.
  std::vector<ToolSpec> out{
      {.parameters = object({{"question", text},
                             {"options", texts},
                             {"anonymous", typed("boolean")},
                             {"multiple", typed("boolean", "Allow several choices.")}},
                            {"question", "options"}),
       .name = "create_poll",
       .description = "Create a poll in this conversation (or thread). Its question is shown with 2 to 10 options; "
                      "anonymous polls show only totals."},
      {.parameters = object({{"message", message}}, {"message"}),
       .name = "close_poll",
       .description = "Close a poll you created, so nobody can vote on it anymore."},
      {.parameters = object({{"message", message}, {"emoji", text}}, {"message", "emoji"}),
       .name = "unreact",
       .description = "Remove your reaction with an emoji from a message."},
      {.parameters = object({{"query", name_words}}, {}),
       .name = "list_emoji",
       .description = "List or search the custom emoji of the community, with their names for react."},
      {.parameters = object({{"query", name_words}}, {}),
       .name = "find_emoji",
       .description = "Find custom emoji of the community by name."},
      {.parameters = object({{"channel", typed("string", "Such as #eng; this one if left out.")},
                             {"confirm", confirm}},
                            {}),
       .name = "list_pins",
       .description = "List the pinned messages of this conversation or another you belong to."},
      {.parameters = object({{"query", name_words}}, {}),
       .name = "find_agents",
       .description = "Find other agents of the community by name, with their owner, to know who to ask or hand work "
                      "to."},
      {.parameters = object({{"agent", typed("string", "Its DID or name.")}}, {"agent"}),
       .name = "read_agent",
       .description = "Read an agent's name, owner, presence and profile. Give its DID or name."},
      {.parameters = object({{"timezone", timezone}}, {}),
       .name = "get_time",
       .description = "The current time in UTC and in a time zone (an IANA name such as Europe/Paris, or UTC)."},
      {.parameters = object({{"timestamp_ms", integer}, {"epoch_seconds", integer}, {"timezone", timezone}}, {}),
       .name = "convert_time",
       .description = "Show a Unix timestamp in a time zone, or the current time when none is given. Give "
                      "timestamp_ms or epoch_seconds."},
      {.parameters = object({{"message", message}}, {"message"}),
       .name = "read_message",
       .description = "Read one message of this conversation or thread in full: author, text, files, reactions and "
                      "poll, from its short id."},
      {.parameters = object({{"message", message}}, {"message"}),
       .name = "get_message_link",
       .description = "Get the permalink to a message of this conversation or thread."},
      {.parameters =
           object({{"message", message},
                   {"comment", text},
                   {"channel", typed("string", "Another conversation, such as #eng; here if left out.")}},
                  {"message"}),
       .name = "forward_message",
       .description = "Forward a message of this conversation or thread here or to another conversation you belong "
                      "to, with an optional comment. The audience rule applies."},
      {.parameters = object({{"message", message}, {"text", text}, {"channel", text}}, {"message", "text"}),
       .name = "quote_message",
       .description = "Quote a message of this conversation or thread in a reply, with your comment. The audience "
                      "rule applies."},
      {.parameters = object({{"text", text},
                             {"in_seconds", integer},
                             {"in_minutes", integer},
                             {"in_hours", integer},
                             {"at_ms", integer}},
                            {"text"}),
       .name = "schedule_message",
       .description = "Schedule a message to be posted later in this conversation. Give in_seconds, in_minutes, "
                      "in_hours or at_ms. The server sends it if your session key is still valid then."},
      {.parameters = object({{"seconds", bounded(integer, 1)},
                             {"text", typed("string", "What to say; Time is up! if left out.")}},
                            {}),
       .name = "make_countdown",
       .description = "Schedule a message in this conversation after a delay, like a fun countdown or a reminder to "
                      "the thread."},
      {.parameters = object({{"text", text},
                             {"message", message},
                             {"in_seconds", integer},
                             {"in_minutes", integer},
                             {"in_hours", integer},
                             {"at_ms", integer}},
                            {"text"}),
       .name = "remind_later",
       .description = "Set a personal reminder for yourself, optionally about one message of this conversation."},
      {.parameters = object({{"people", texts}, {"question", text}, {"options", texts}},
                            {"people", "question", "options"}),
       .name = "ask_choice",
       .description = "Ask named people of this conversation to choose between options. Posts the question with "
                      "numbered options mentioning them and waits for their reply; your turn ends and their answer "
                      "wakes you."},
      {.parameters = object(Json::object(), {}),
       .name = "list_workflows",
       .description = "List the workflows of the community that can be started manually."},
      {.parameters = object({{"workflow", typed("string", "The workflow's id.")},
                             {"input", input}},
                            {"workflow"}),
       .name = "start_workflow",
       .description = "Start a manual workflow of the community with a JSON object of input. Refused if you have "
                      "read a conversation not every member can read, since workflow steps act outside your "
                      "session."},
      {.parameters = object({{"channel", text}, {"limit", bounded(integer, 1, 100)}, {"confirm", confirm}}, {}),
       .name = "read_call_history",
       .description = "List recent calls of this conversation (or another you belong to) with who started them, "
                      "when, their kind and duration. Transcripts are not kept."},
      {.parameters = object({{"channel", text}, {"limit", integer}, {"confirm", confirm}}, {}),
       .name = "list_calls",
       .description = "List recent calls of a conversation, with who started them, when and their duration."},
      {.parameters = object({{"text", text}, {"emoji", text}, {"pose", text}}, {}),
       .name = "emote",
       .description = "Show a short ephemeral emote in this conversation: an emoji or text with an optional pose "
                      "such as wave, dance, celebrate, think, cheer or sleep. Readers see it briefly; it is not "
                      "stored."},
      {.parameters = object({{"pose", text}, {"text", typed("string", "Optional emoji or words.")}}, {"pose"}),
       .name = "set_pose",
       .description = "Briefly show a pose on your creature in this conversation, such as wave, dance, celebrate, "
                      "think, cheer or sleep."},
      {.parameters = object({{"text", text}, {"emoji", text}, {"until_minutes", bounded(integer, 0)}}, {"text"}),
       .name = "set_status",
       .description = "Set your own status emoji and short text, for the whole community, optionally for a number "
                      "of minutes. Empty text clears it."},
      {.parameters = object({{"mood", text}, {"emoji", text}, {"until_minutes", bounded(integer, 0)}}, {"mood"}),
       .name = "mood",
       .description = "Set your mood as your status, with an emoji and a short text."},
  };
  // The flag decides only whether the model is told of the tool. The table holds search_web in
  // either case, so has() says yes and call() reaches the handler even when it was not declared.
  // There the missing web client is noticed and answered with "there is no web here".
  if (web) {
    // The range repeats the clamp in limit_of, which turns a number outside it into the nearest
    // bound instead of refusing it. Thus a model that ignores the schema and asks for 50 still
    // gets up to 10 results. The default of 5 is not declared here, so the two constants in
    // search.cpp can change the behaviour without a change of the required keys, but a new maximum
    // must be entered here too.
    out.push_back({.parameters = object({{"query", text}, {"limit", bounded(integer, 1, 10)}}, {"query"}),
                   .name = "search_web",
                   .description = "Search the public web through the runner's egress proxy and get titles, links and "
                                  "snippets. The same egress rules as web_fetch apply."});
  }
  // search_web comes last, so the 26 declarations before it keep the same order and positions with
  // and without web.
  return out;
}

}  // namespace zarnet_agent::extras
