// The session's progress: the agent's state, its checkpoint, the news between steps,
// the owner's name, the signature and the short form of a text.

#include "zarnet_agent/session.hpp"

#include "zarnet_agent/context.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zarnet_agent::session {

// The standard set of tools. The lambda fixes the second argument of memory::find as empty,
// because notes takes only the place.
Toolbox Toolbox::agent_tools() {
  return Toolbox{
      .specs = tools::specs,
      .shown = tools::shown,
      .run = tools::run,
      .notes = [](place::Place& place) { return memory::find(place, {}); },
  };
}

// In the initializers the inner name is the parameter and the outer one the field. Code added to
// the body would see the parameters, already moved from.
Agent::Agent(std::string name, std::string instructions, zarnet::identity::v1::Persona persona, card::Card card,
             std::optional<model::Model> model, Toolbox tools)
    : name(std::move(name)),
      instructions(std::move(instructions)),
      persona(std::move(persona)),
      card(std::move(card)),
      model(std::move(model)),
      tools(std::move(tools)) {}

// Copies the progress into a message that restore() can read back. Pending approvals and pushes
// live in awaiting, not in the agent, so they are passed in. waiting and the lifecycle are set
// only when present, and restore() takes an empty string as absent. A new field of progress needs
// a line in both methods.
api::SessionCheckpoint Agent::checkpoint(const place::Awaiting& awaiting) const {
  api::SessionCheckpoint checkpoint;
  for (const auto& line : work) checkpoint.add_work(line);
  checkpoint.set_seen(seen);
  for (const auto& id : awaiting.approvals) checkpoint.add_approvals(id);
  for (const auto& id : awaiting.pushes) checkpoint.add_pushes(id);
  if (waiting) checkpoint.set_waiting(*waiting);
  if (const auto& line = card.lifecycle_id()) checkpoint.set_lifecycle(line->to_string());
  checkpoint.set_input_tokens(input_tokens);
  checkpoint.set_output_tokens(output_tokens);
  checkpoint.set_cached_tokens(cached_tokens);
  checkpoint.set_working(working);
  // The built-in agent's cost is computed from its tokens wherever it is shown.
  checkpoint.set_cost_micros(0);
  return checkpoint;
}

// The lists are replaced, not extended, so restoring twice does not double them. An empty waiting
// or lifecycle leaves the present value as it is.
void Agent::restore(const api::SessionCheckpoint& checkpoint, place::Awaiting& awaiting) {
  work.assign(checkpoint.work().begin(), checkpoint.work().end());
  seen = checkpoint.seen();
  input_tokens = checkpoint.input_tokens();
  output_tokens = checkpoint.output_tokens();
  cached_tokens = checkpoint.cached_tokens();
  if (!checkpoint.waiting().empty()) waiting = checkpoint.waiting();
  if (!checkpoint.lifecycle().empty()) card.resume_lifecycle(checkpoint.lifecycle());
  awaiting.approvals.assign(checkpoint.approvals().begin(), checkpoint.approvals().end());
  awaiting.pushes.assign(checkpoint.pushes().begin(), checkpoint.pushes().end());
}

// The agent itself does not change. A failed call comes back to the caller as an Error, without a
// second try here.
Task<void> Agent::save(place::Place& place, bool pause) const {
  api::SaveCheckpointRequest request;
  *request.mutable_checkpoint() = checkpoint(place.awaiting);
  request.set_pause(pause);
  auto saved = co_await place.http().call(zarnet_client::http::op::save_checkpoint, request);
  if (!saved) co_return std::unexpected(Error{std::move(saved.error())});
  co_return std::expected<void, Error>{};
}

Task<std::string> Agent::news(place::Place& place) {
  auto messages = co_await place.thread(seen);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  // Moves past the agent's own messages too, before they are dropped below. Taking the maximum
  // makes the order of the list irrelevant: from 7, messages 9 and 8 give 9.
  for (const auto& said : *messages) seen = std::max(seen, said.seq);

  // These pointers refer to elements of messages, which must stay unchanged until the lines are
  // built.
  std::vector<const place::Said*> kept;
  std::vector<std::string> authors;
  for (const auto& said : *messages) {
    if (said.author == place.own()) continue;
    kept.push_back(&said);
    // Each author is looked up once: messages by A, B and A keep three entries but two authors.
    if (std::ranges::find(authors, said.author) == authors.end()) authors.push_back(said.author);
  }
  // An empty text means there is nothing to tell the model, and the lookup of people is saved.
  if (kept.empty()) co_return std::string{};

  auto people = co_await place.people(authors);
  if (!people) co_return std::unexpected(std::move(people.error()));
  const context::Names names = [&people](std::string_view did) { return tools::find_people(*people, did); };
  std::string lines;
  for (const auto* said : kept) {
    if (!lines.empty()) lines += '\n';
    lines += context::said_line(place.own(), *said, names);
  }
  co_return fmt::format("New in the {} while you worked (adapt your plan to it and say so):\n{}",
                        place.thread_root().empty() ? "conversation" : "thread", lines);
}

std::string Agent::signed_reply(std::string_view reply) const { return signed_text(persona.signature(), reply); }

// A blank signature, or a body that already ends with it, returns the reply unchanged, so signing
// twice adds nothing. Otherwise the end of the reply is trimmed first: "Done.\n" with " Bo " gives
// "Done.", a blank line and "Bo".
std::string signed_text(std::string_view signature, std::string_view reply) {
  signature = text::trim(signature);
  const std::string_view body = text::trim_end(reply);
  if (signature.empty() || body.ends_with(signature)) return std::string(reply);
  return fmt::format("{}\n\n{}", body, signature);
}

Task<std::string> owner(place::Place& place) {
  // Built before the wait: g++ 12 mishandles an initializer list inside co_await.
  std::vector<std::string> own;
  own.push_back(place.own());
  auto profiles = co_await place.people(std::move(own));
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  // The fallback has a capital because who() opens a sentence with the owner.
  if (profiles->empty() || profiles->front().agent_owner.empty()) co_return std::string("Its owner");
  co_return co_await place.name(profiles->front().agent_owner);
}

// Words are joined by single spaces, whatever stood between them. Twelve words come back without a
// mark; of thirteen, the first twelve are kept and the ellipsis follows directly.
std::string first_words(std::string_view text) {
  constexpr std::size_t shown = 12;
  const auto words = text::words(text);
  std::string out;
  for (std::size_t i = 0; i < std::min(shown, words.size()); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (words.size() > shown) out += "\u2026";
  return out;
}

}  // namespace zarnet_agent::session
