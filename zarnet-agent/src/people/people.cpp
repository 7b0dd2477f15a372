// The tools that hand the turn to people: a question in the thread to named members,
// and an approval request before an action that matters. Both set the place's waiting
// line, which ends the turn.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_client/http.hpp"

#include "text.hpp"
#include "tools/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace zarnet_agent::people {

using tools::object;
using tools::schema::typed;

// A tool added here also needs its name in has and a branch in call, or it is offered to the model
// without being carried out.
std::vector<model::ToolSpec> specs() {
  auto asked = tools::schema::list_of("string");
  asked["description"] = "Their names or DIDs.";
  return {
      {.parameters = object({{"people", asked}, {"question", typed("string")}}, {"people", "question"}),
       .name = "ask",
       .description = "Ask people of this conversation a question in the thread, when you cannot go on without "
                      "their answer. Your turn ends: their reply wakes you."},
      {.parameters = object({{"action", typed("string")}}, {"action"}),
       .name = "request_approval",
       .description = "Ask for a yes or no before an action that matters (one that cannot be undone, spends, or "
                      "speaks for someone). Say what you would do and why. People who can read everything you read "
                      "decide; your turn ends and you are told the decision."},
  };
}

bool has(std::string_view name) { return name == "ask" || name == "request_approval"; }

// All names are checked before anything is posted, so one unknown name or one agent in the list
// refuses the whole question and nobody is asked by halves.
tools::Task<tools::Answer> ask(place::Place& place, const model::Json& arguments) {
  auto question = documents::string(arguments, "question");
  if (!question) co_return std::unexpected(std::move(question.error()));
  std::vector<std::string> asked;
  // Entries that are not strings are skipped, and a missing list counts as an empty one; both end
  // in the same refusal below if no name is left.
  if (const auto it = arguments.find("people"); it != arguments.end() && it->is_array()) {
    for (const auto& name : *it) {
      if (name.is_string()) asked.push_back(name.get<std::string>());
    }
  }
  if (asked.empty()) co_return std::unexpected(Error::tool("give the people to ask"));
  // Checked before the first request, so a hushed thread costs no call to the server.
  if (place.hushed()) {
    co_return std::unexpected(Error::tool("you may not write in this thread: put your question in a draft"));
  }

  auto conversation = co_await place.conversation();
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  std::vector<place::Someone> chosen;
  for (const auto& name : asked) {
    const auto* member = tools::named(conversation->members, name);
    if (member == nullptr) co_return std::unexpected(Error::tool(fmt::format("nobody here is called {}", name)));
    if (!member->agent_owner.empty()) {
      co_return std::unexpected(Error::tool(fmt::format("{} is an agent: ask a person", member->name)));
    }
    // Compared by DID, so a person listed twice, perhaps once by name and once by DID, is
    // mentioned once.
    if (std::ranges::find(chosen, member->did, &place::Someone::did) == chosen.end()) chosen.push_back(*member);
  }

  // For Ann and Bo and the question "Ready?" the text is "@Ann @Bo Ready?". The DIDs travel
  // separately as the message's mentions; the names are there to be read.
  std::string message;
  std::vector<std::string> dids;
  std::vector<std::string> names;
  for (const auto& someone : chosen) {
    message += fmt::format("@{} ", someone.name);
    dids.push_back(someone.did);
    names.push_back(someone.name);
  }
  message += text::trim(*question);
  // post also takes along any files waiting in the place's queue.
  auto posted = co_await place.post(std::move(message), std::move(dids));
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  const std::string who = fmt::format("{}", fmt::join(names, ", "));
  // Set after the post succeeded: a waiting line for a question that never arrived would end the
  // turn with no reply to come.
  place.wait_text = fmt::format("Waiting for an answer from {}.", who);
  co_return tools::Answer{.text = "Asked. Your turn ends now; their reply wakes you.",
                          .summary = fmt::format("asked {}", who)};
}

// The request holds just the action. Who may decide comes back in the server's answer and is
// looked up for the tool's text.
tools::Task<tools::Answer> approval(place::Place& place, const model::Json& arguments) {
  auto action = documents::string(arguments, "action");
  if (!action) co_return std::unexpected(std::move(action.error()));
  zarnet::api::v1::CreateApprovalRequest request;
  request.set_action(std::move(*action));
  auto answer = co_await place.http().call(zarnet_client::http::op::create_approval, request);
  if (!answer) co_return std::unexpected(Error{std::move(answer.error())});
  // Without an approval in the answer there is no id to wait for, so the turn must not end.
  if (!answer->has_approval()) co_return std::unexpected(Error::tool("the server kept no request"));
  // Recorded before the names are looked up, because the request already exists on the server even
  // if that lookup fails.
  place.awaiting.approvals.push_back(answer->approval().id());
  std::vector<std::string> approvers(answer->approval().approvers().begin(), answer->approval().approvers().end());
  // DIDs the server does not know are left out of the result, so fewer names than approvers may be
  // listed.
  auto people = co_await place.people(std::move(approvers));
  if (!people) co_return std::unexpected(std::move(people.error()));
  std::vector<std::string> names;
  for (const auto& someone : *people) names.push_back(someone.name);
  place.wait_text = "Waiting for approval.";
  co_return tools::Answer{
      .text = fmt::format("Asked for approval; {} may decide. Your turn ends now; you will be told the decision.",
                          fmt::join(names, ", ")),
      .summary = "asked for approval"};
}

// The name and the arguments are taken by value and so live in this coroutine's frame, which keeps
// the references passed to ask and approval valid across their waits. The place itself must
// outlive the task.
tools::Task<tools::Answer> call(place::Place& place, std::string name, model::Json arguments) {
  if (name == "ask") co_return co_await ask(place, arguments);
  if (name == "request_approval") co_return co_await approval(place, arguments);
  co_return std::unexpected(Error::tool(fmt::format("there is no tool {}", name)));
}

}  // namespace zarnet_agent::people
