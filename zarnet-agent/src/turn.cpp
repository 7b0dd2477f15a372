// The turn loop: one task of the agent, from the prompt to the answer. Ask the model,
// run the tools it calls, feed their results back and ask again, until it answers
// without tool calls, a tool ends the turn to wait for people, the step limit is hit
// or the session is told to stop.

#include "zarnet_agent/session.hpp"

#include "zarnet_agent/context.hpp"

#include "zarnet_platform/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace zarnet_agent::session {

namespace {

namespace agent = zarnet::agent::v1;
using model::Json;
using model::Part;

template <class T>
std::unexpected<Error> fail(std::expected<T, Error>& result) {
  return std::unexpected(std::move(result.error()));
}

// Waits until the stop signal is set; also when its writer is gone, since nothing
// could tell the session to stop any more.
boost::asio::awaitable<void> halted(HaltSignal& halt) {
  const auto set = [](Halt h) { return is_set(h); };
  co_await halt.wait_for(set);
}

// One task's loop state: the request, the step counter and the plan line.
class Turns {
public:
  Turns(Agent& agent, place::Place& place, HaltSignal& halt) : agent_(agent), place_(place), halt_(halt) {}

  Task<TaskEnd> run() {
    if (!agent_.model) co_return co_await without_model();
    if (auto built = co_await first_request(); !built) co_return fail(built);

    for (unsigned step = 0;; ++step) {
      if (step == step_limit) {
        if (auto r = co_await say(fmt::format(
                "I stopped after {} steps without finishing. Tell me how to go on.", step_limit));
            !r) {
          co_return fail(r);
        }
        agent_.work.push_back(fmt::format("stopped after {} steps", step_limit));
        co_return task_end::Done{};
      }

      using namespace boost::asio::experimental::awaitable_operators;
      auto answered = co_await (agent_.model->complete(request_, serialised_) || halted(halt_));
      if (answered.index() == 1) co_return task_end::Halted{};
      auto& reply = std::get<0>(answered);
      if (!reply) co_return co_await model_failed(reply.error());

      agent_.input_tokens = model::wire::sum(agent_.input_tokens, reply->input);
      agent_.output_tokens = model::wire::sum(agent_.output_tokens, reply->output);
      agent_.cached_tokens = model::wire::sum(agent_.cached_tokens, reply->cached);
      if (auto r = co_await agent_.card.lifecycle(place_, agent::ACTIVITY_STATUS_RUNNING, "Working on it.",
                                                  agent_.input_tokens, agent_.output_tokens,
                                                  agent_.cached_tokens);
          !r) {
        co_return fail(r);
      }
      request_.turns.push_back({model::Role::assistant, reply->parts});

      std::vector<const model::ToolCall*> calls;
      for (const auto& part : reply->parts) {
        if (const auto* call = std::get_if<model::ToolCall>(&part)) calls.push_back(call);
      }
      if (calls.empty()) co_return co_await final_answer(*reply);

      auto ended = co_await tool_phase(reply->text(), calls);
      if (!ended) co_return fail(ended);
      if (*ended) co_return std::move(**ended);
    }
  }

private:
  Task<TaskEnd> without_model() {
    auto who = co_await owner(place_);
    if (!who) co_return fail(who);
    if (auto r = co_await say(fmt::format("I have no model to think with yet. {} can choose one in my profile.", *who));
        !r) {
      co_return fail(r);
    }
    if (auto news = co_await agent_.news(place_); !news) co_return fail(news);
    co_return task_end::Done{};
  }

  // The system prompt, the first user message and the tool list, from the place as it
  // stands now.
  Task<void> first_request() {
    auto who = co_await owner(place_);
    if (!who) co_return fail(who);
    request_.system = context::who(agent_.name, *who, agent_.instructions, agent_.persona);

    auto conversation = co_await place_.conversation();
    if (!conversation) co_return fail(conversation);
    auto messages = co_await place_.thread(0);
    if (!messages) co_return fail(messages);
    for (const auto& said : *messages) agent_.seen = std::max(agent_.seen, said.seq);

    std::vector<std::string> dids;
    for (const auto& said : *messages) dids.push_back(said.author);
    for (const auto& member : conversation->members) {
      dids.push_back(member.did);
      if (!member.agent_owner.empty()) dids.push_back(member.agent_owner);
    }
    std::ranges::sort(dids);
    dids.erase(std::unique(dids.begin(), dids.end()), dids.end());
    auto people = co_await place_.people(dids);
    if (!people) co_return fail(people);
    std::map<std::string, std::string, std::less<>> known;
    for (const auto& someone : *people) known.emplace(someone.did, someone.name);
    const context::Names names = [&known](std::string_view did) {
      auto it = known.find(did);
      return it == known.end() ? std::string(place::unknown_name) : it->second;
    };

    std::string first = context::situation(place_.own(), *conversation, *messages, names, agent_.work,
                                           place_.thread_root().empty());
    auto notes = co_await agent_.tools.notes(place_);
    if (!notes) co_return fail(notes);
    first += context::notes(notes->notes, notes->total);

    auto flow = co_await place_.check_flow();
    if (!flow) co_return fail(flow);
    if (place_.hushed()) {
      std::vector<std::string> sources;
      for (const auto& source : flow->read()) sources.push_back(source.name());
      first += context::blocked_here(sources);
    }
    if (place_.code) {
      const auto& git = place_.code->git;
      first += context::workspace(git.has_value(), git ? std::span<const std::string>(git->remotes)
                                                       : std::span<const std::string>());
    }

    request_.tools = agent_.tools.specs(place_.web != nullptr, place_.code);
    request_.turns = {{model::Role::user, {model::Text{std::move(first)}}}};
    request_.max_tokens = max_tokens;
    co_return std::expected<void, Error>{};
  }

  // An explanation of the agent's own, posted as it is (the audience rule still decides
  // whether it becomes a draft).
  Task<void> say(std::string text) {
    auto replied = co_await place_.reply(std::move(text));
    if (!replied) co_return fail(replied);
    co_return std::expected<void, Error>{};
  }

  Task<TaskEnd> model_failed(const model::ModelError& error) {
    if (const auto budget = error.budget()) {
      if (auto r = co_await say(fmt::format("I reached a budget and stopped: {}.", *budget)); !r) co_return fail(r);
      agent_.work.push_back(fmt::format("stopped at a budget: {}", *budget));
      co_return task_end::Budget{};
    }
    const std::string shown = error.message();
    zarnet_platform::log::warn(log_target, "the model failed", {{"error", shown}});
    if (auto line = co_await agent_.card.write(place_, std::nullopt, agent::ACTIVITY_KIND_ERROR,
                                               agent::ACTIVITY_STATUS_FAILED, "Model", shown);
        !line) {
      co_return fail(line);
    }
    if (auto r = co_await say(fmt::format("I could not reach my model: {}", shown)); !r) co_return fail(r);
    agent_.work.push_back("could not reach the model");
    co_return task_end::Done{};
  }

  // Writes the task's plan line: the first write makes it, later ones update it.
  Task<void> plan_line(agent::ActivityStatus status, std::string_view summary) {
    auto id = co_await agent_.card.write(place_, plan_, agent::ACTIVITY_KIND_PLAN, status, "Plan",
                                         std::string(summary));
    if (!id) co_return fail(id);
    // A hushed place publishes no new line and gives no id: then there is no line.
    if (!plan_ && !id->empty()) plan_ = std::move(*id);
    co_return std::expected<void, Error>{};
  }

  // The final answer: signed and replied; the plan line says where it went, once that
  // is known.
  Task<TaskEnd> final_answer(const model::Reply& reply) {
    const std::string answer = reply.text();
    if (answer.empty()) {
      const bool refused = reply.stop == model::Stop::refusal;
      if (refused) agent_.work.push_back("the model refused");
      if (plan_) {
        auto r = co_await plan_line(refused ? agent::ACTIVITY_STATUS_FAILED : agent::ACTIVITY_STATUS_DONE,
                                    refused ? "The model refused." : "Done; I had nothing to add.");
        if (!r) co_return fail(r);
      }
      co_return task_end::Done{};
    }

    auto replied = co_await place_.reply(agent_.signed_reply(answer));
    if (!replied) {
      // The answer is lost: the card must not say it is in the thread. The reply's own
      // failure is what the session learns, whatever becomes of this line.
      if (plan_) (void)co_await plan_line(agent::ACTIVITY_STATUS_FAILED, "I could not post my answer.");
      co_return fail(replied);
    }
    const std::string words = first_words(answer);
    const bool in_thread = !place_.thread_root().empty();
    std::string line;
    agent::ActivityStatus status = agent::ACTIVITY_STATUS_DONE;
    if (std::holds_alternative<place::replied::Posted>(*replied)) {
      agent_.work.push_back(fmt::format("replied: {}", words));
      line = in_thread ? "Done; my answer is in the thread." : "Done; my answer is in the conversation.";
    } else if (std::holds_alternative<place::replied::Drafted>(*replied)) {
      agent_.work.push_back(fmt::format("drafted: {}", words));
      line = "Done; my answer is a draft for the people here who can read all I read.";
    } else {
      agent_.work.push_back("could not answer here: nobody here can read all I read");
      line = "I could not answer here: nobody here can read all I read.";
      status = agent::ACTIVITY_STATUS_FAILED;
    }
    if (plan_) {
      if (auto r = co_await plan_line(status, line); !r) co_return fail(r);
    }
    co_return task_end::Done{};
  }

  // Runs the calls of one step in order. Nothing when the loop goes on.
  Task<std::optional<TaskEnd>> tool_phase(const std::string& plan, const std::vector<const model::ToolCall*>& calls) {
    if (!plan.empty()) {
      if (auto r = co_await plan_line(agent::ACTIVITY_STATUS_RUNNING, plan); !r) co_return fail(r);
    }
    std::vector<Part> results;
    for (const auto* call : calls) {
      // A stop asked for while a tool ran takes effect here, before the next call.
      if (is_set(halt_.get())) co_return TaskEnd{task_end::Halted{}};
      auto line = co_await agent_.card.write(place_, std::nullopt, agent::ACTIVITY_KIND_TOOL_CALL,
                                             agent::ACTIVITY_STATUS_RUNNING, call->name,
                                             agent_.tools.shown(call->name, call->arguments));
      if (!line) co_return fail(line);
      auto outcome = co_await agent_.tools.run(call->name, place_, call->arguments, agent_.model->vision());
      zarnet_platform::log::debug(log_target, "tool ran", {{"tool", call->name}, {"failed", outcome.failed}});
      if (!line->empty()) {
        auto updated = co_await agent_.card.write(
            place_, *line, agent::ACTIVITY_KIND_TOOL_CALL,
            outcome.failed ? agent::ACTIVITY_STATUS_FAILED : agent::ACTIVITY_STATUS_DONE, call->name,
            outcome.card_text);
        if (!updated) co_return fail(updated);
      }
      agent_.work.push_back(std::move(outcome.activity));
      results.emplace_back(model::ToolResult{call->id, std::move(outcome.text), outcome.failed});
      for (auto& image : outcome.images) results.emplace_back(std::move(image));
    }

    if (place_.wait_text) {
      std::string text = std::move(*place_.wait_text);
      place_.wait_text.reset();
      if (plan_) {
        if (auto r = co_await plan_line(agent::ACTIVITY_STATUS_PENDING, text); !r) co_return fail(r);
      }
      co_return TaskEnd{task_end::Waiting{std::move(text)}};
    }
    auto news = co_await agent_.news(place_);
    if (!news) co_return fail(news);
    if (!news->empty()) results.emplace_back(model::Text{std::move(*news)});
    request_.turns.push_back({model::Role::user, std::move(results)});
    co_return std::optional<TaskEnd>{};
  }

  Agent& agent_;
  place::Place& place_;
  HaltSignal& halt_;
  model::Request request_;
  // request_'s turns are only ever added at the end: each is serialised once.
  model::Serialised serialised_;
  std::optional<std::string> plan_;  // the plan line's id, once it exists
};

}  // namespace

Task<TaskEnd> Agent::task(place::Place& place, HaltSignal& halt) {
  Turns turns(*this, place, halt);
  co_return co_await turns.run();
}

}  // namespace zarnet_agent::session
