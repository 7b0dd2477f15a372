// Whole sessions on loopback: a fake chat server (WebSocket and HTTP API), a fake
// model server and a small tool set of the test's own. Each session's steps are read
// back from the servers' records.

#include "zarnet_agent/session.hpp"

#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/keys.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"

#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zarnet_agent::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
namespace chat = zarnet::chat::v1;
using namespace std::chrono_literals;
using zarnet_testing::FakeChatServer;
using zarnet_testing::FakeModelServer;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

constexpr std::string_view community = "did:zarnet:test";
// The agent's DID is the community's followed by ":a:" and a name; Ada's has no such marker.
// Dropping the marker is what makes ADidWithoutAgentMarkerFailsBeforeConnecting fail.
constexpr std::string_view agent_did = "did:zarnet:test:a:planner";
constexpr std::string_view ada_did = "did:zarnet:test:ada";
constexpr std::string_view channel = "general";

// One seed has to stand for one key throughout: seed 1 gives the key the fake chat server is set
// up with, the one in Setup and the one behind post_as_agent, and seed 2 is Ada's.
zarnet_proto::keys::SigningKey key_of(std::uint8_t seed) { return zarnet_testing::test_key(seed); }

// A publish script that refuses chat messages with the given code and accepts the rest.
std::function<zarnet_testing::Verdict(const zarnet_testing::Published&)> refuse_messages(api::ErrorCode code,
                                                                                       std::string message) {
  // Code and message are captured by value because the closure is kept by the server long after
  // this call has returned.
  return [code, message = std::move(message)](const zarnet_testing::Published& published) -> zarnet_testing::Verdict {
    auto header = zarnet_proto::event::decode_header(published.publish.event().header());
    // Cards and session events fall through to Accept, as does a header that does not decode. That
    // is why a run under this script still shows its cards changing after the answer was refused.
    if (header && header->type() == "zarnet.chat.v1.Message") {
      return zarnet_testing::verdict::Reject{.code = code, .message = message};
    }
    return zarnet_testing::verdict::Accept{};
  };
}

// Without an owner the field is set to an empty string. The harness gives Planner Ada as owner,
// which is where the "Ada can choose one in my profile" of WithoutAModelTheOwnerIsNamed gets its
// name.
api::PersonInfo person(std::string_view did, std::string name, std::string_view owner = {}) {
  api::PersonInfo info;
  info.set_did(std::string(did));
  info.mutable_profile()->set_display_name(std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

// Waits without blocking the thread. Harness::run drives the session and the coroutine beside it
// on one thread, so a blocking sleep here would also stop the session whose progress is being
// awaited.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- the test's tools -----------------------------------------------------------------

constexpr std::string_view waiting_for_ada = "Waiting for Ada's answer.";

// What the test's tools may do besides answering: write into the conversation, or
// set the stop signal, while the session works.
struct ToolHooks {
  // Called before the lookup's result is returned, so whatever it posts arrives while the task is
  // still running. Empty means nothing extra happens.
  std::function<void()> on_lookup;
  // Not owned: it points at the writer local to Harness::run, so it is good only while that call
  // runs. The stop_me tool needs it set.
  zarnet_platform::async::WatchWriter<Halt>* halt = nullptr;
};

// Starts from the agent's own toolbox and replaces specs, shown and run. The run closure keeps a
// reference to hooks, so hooks must outlive the session; Harness holds them as a member for that
// reason.
Toolbox test_tools(ToolHooks& hooks) {
  Toolbox tools = Toolbox::agent_tools();
  // Both arguments are ignored, so each model call is offered the same three tools. Their order is
  // part of what OnLoopback checks.
  tools.specs = [](bool, const std::optional<code::Code>&) {
    const auto schema = model::Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
    return std::vector<model::ToolSpec>{
        {.parameters = schema, .name = "lookup", .description = "Look something up."},
        {.parameters = schema, .name = "ask_people", .description = "Ask the people here and wait."},
        {.parameters = schema, .name = "stop_me", .description = "Have the host stop the session."},
    };
  };
  // This text is the summary of a tool card while the call runs: a lookup with q "6x7" shows
  // "6x7", and a call without q shows nothing.
  tools.shown = [](std::string_view, const model::Json& arguments) { return arguments.value("q", ""); };
  // The name is taken by value so that it lives in the coroutine's frame. The place is a reference
  // that the tool writes to, and it must stay alive until the coroutine is done.
  tools.run = [&hooks](std::string name, place::Place& place, model::Json,
                       bool) -> asio::awaitable<tools::Outcome> {
    if (name == "lookup") {
      if (hooks.on_lookup) hooks.on_lookup();
      // The three texts go to three readers: text is the result the model gets back, activity
      // becomes a line of the checkpoint's work, and card_text is the summary of the finished
      // card.
      co_return tools::Outcome{.text = "the answer is 42", .activity = "lookup: found 42", .card_text = "found 42"};
    }
    if (name == "ask_people") {
      // Leaving a wait text and a pending approval on the place is what makes the session wait for
      // a decision after the task. The text shows on the lifecycle card and the id ends up in the
      // checkpoint's approvals.
      place.wait_text = std::string(waiting_for_ada);
      place.awaiting.approvals.push_back("ap-1");
      co_return tools::Outcome{.text = "asked", .activity = "ask_people: asked Ada", .card_text = "asked Ada"};
    }
    if (name == "stop_me") {
      // The signal is set but the tool still answers normally. Its card therefore reaches DONE
      // with "asked", and the session acts on the stop before the next call.
      hooks.halt->set(Halt::stop);
      co_return tools::Outcome{.text = "stopping", .activity = "stop_me: asked", .card_text = "asked"};
    }
    co_return tools::Outcome{.text = "failed: no such tool", .activity = name + ": failed",
                             .card_text = "failed: no such tool", .failed = true};
  };
  return tools;
}

// The query is fixed, so each lookup card reads "6x7" in the records. The id varies because it
// ties the result to its call, as in "result toolu_1: the answer is 42".
zarnet_testing::ModelToolCall lookup(std::string id) {
  return {.id = std::move(id), .name = "lookup", .arguments = {{"q", "6x7"}}};
}

// --- the servers and what they recorded --------------------------------------------

struct Options {
  // How long the session waits for news after a task. With zero it goes from "Waiting for news in
  // the thread." straight to "Done.". Runs that need it to stay use 60 s, well above the 10 s
  // guard in Harness::run, so if nobody ends such a session the guard fails the test instead of an
  // idle end passing it.
  std::chrono::milliseconds idle = 0ms;
  bool thread = true;            // work in the thread of Ada's question
  bool model = true;             // the assignment names a model endpoint
  // Appended after a blank line to an answer from the model. The session's own notices, such as
  // the over-budget message, go out without it.
  std::string signature = "— Planner";
  // Empty means there is budget. Any text makes the session post it as its reason and end without
  // calling the model.
  std::string over_budget;
  // When set, the session resumes from it: it publishes no "started" event and takes up the work,
  // approvals and position recorded there.
  std::optional<api::SessionCheckpoint> checkpoint;
  // Runs beside the session; may set the stop signal.
  std::function<asio::awaitable<void>(zarnet_platform::async::WatchWriter<Halt>&)> beside;
  // Runs whenever the lookup tool does.
  std::function<void()> on_lookup;
};

// One agent session with the servers it talks to. A test scripts the model's answers, calls run(),
// then reads back what the servers recorded through record(), saves() and sent(). The recordings
// belong to the servers and not to a single run, so each test makes a Harness of its own.
class Harness {
public:
  explicit Harness(ModelApi api = ModelApi::messages)
      : api_(api),
        chat_({.community = std::string(community),
               .key = session_key_.public_key(),
               .actor = std::string(agent_did),
               .key_id = "key-1",
               .session_token = "session-token"}),
        ada_(key_of(2), std::string(community), std::string(ada_did), "ada-key"),
        agent_(key_of(1), std::string(community), std::string(agent_did), "key-1") {
    api::ChannelInfo general;
    general.set_id(std::string(channel));
    general.set_name("general");
    general.set_kind(zarnet::channel::v1::CHANNEL_KIND_OPEN);
    chat_.set_channels({general});
    chat_.set_members(std::string(channel), {std::string(ada_did), std::string(agent_did)});
    chat_.set_people({person(ada_did, "Ada"), person(agent_did, "Planner", ada_did)});
    // Standing answers: no notes are found, and checkpoint saves are accepted. The saves are read
    // back later from the requests recorded under the same path.
    chat_.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
    chat_.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));
    // Posted before any session exists, so it is already in the conversation when one starts. Its
    // event id becomes the assignment's thread root and decides what line_of marks as "[thread]".
    question_ = post_as_ada("@Planner what is 6×7?", {std::string(agent_did)});
  }

  FakeChatServer& chat() { return chat_; }
  FakeModelServer& models() { return models_; }
  // The API the session's model speaks; every scripted answer is in it.
  ModelApi api() const { return api_; }
  // Answers are used up in order, one per model call, so a test scripts as many as the calls it
  // expects.
  void script(zarnet_testing::Answer answer) { models_.script(api_, std::move(answer)); }
  // Encodes the content in the form of api_, which lets a run be written once and played against
  // all three APIs.
  void script(const zarnet_testing::ModelSaid& said) { script(answer::said(api_, said)); }
  zarnet_testing::PlaceRoutes& routes() { return routes_; }
  const std::string& question() const { return question_; }

  // A message of Ada's at the top of the conversation, or in a thread; its event id.
  std::string post_as_ada(std::string text, std::vector<std::string> mentions, std::string thread = {}) {
    return post_as(ada_, std::move(text), std::move(mentions), std::move(thread));
  }
  // The same as the agent itself, signed with the session's key.
  std::string post_as_agent(std::string text, std::string thread) {
    return post_as(agent_, std::move(text), {}, std::move(thread));
  }

  // Signs a message as the given identity and puts it straight into the chat server's store, with
  // no client connection in between. The mentions are just those passed in; an "@Planner" in the
  // text adds none.
  std::string post_as(const zarnet_client::Identity& who, std::string text, std::vector<std::string> mentions,
                      std::string thread) {
    chat::Message message;
    message.set_text(std::move(text));
    for (auto& m : mentions) message.add_mentions(std::move(m));
    std::vector<zarnet_proto::event::Ref> refs;
    // With an empty thread the message gets no reference and stands at the top of the channel, as
    // Ada's question does.
    if (!thread.empty()) {
      auto& ref = refs.emplace_back();
      ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
      ref.set_id(std::move(thread));
    }
    auto event = who.sign("zarnet.chat.v1.Message", std::string(channel), std::move(refs),
                           zarnet_proto::pb::encode(message));
    // The id is computed from the signed header, and that has to happen before the event is moved
    // into the store on the next line.
    const auto id = zarnet_proto::event::EventId::of_header(event->header()).to_string();
    chat_.store(std::move(*event));
    return id;
  }

  // Runs one session to its end on a fresh io_context; run's own result.
  std::expected<void, Error> run(const Options& options) {
    asio::io_context ioc;
    // The writer stays here for the tools and options.beside, while the reading end goes to the
    // session. Both users of the writer must be finished with it when this function returns.
    auto [writer, halt] = zarnet_platform::async::make_watch(Halt::none);
    hooks_ = {.on_lookup = options.on_lookup, .halt = &writer};

    api::SessionAssignment assignment;
    assignment.set_session("s-1");
    assignment.set_agent(std::string(agent_did));
    assignment.set_channel(std::string(channel));
    if (options.thread) assignment.set_thread_root(question_);
    assignment.set_name("Planner");
    assignment.set_instructions("Help the team plan.");
    assignment.set_requested_by(std::string(ada_did));
    assignment.mutable_persona()->set_signature(options.signature);
    assignment.set_over_budget(options.over_budget);
    if (options.checkpoint) *assignment.mutable_checkpoint() = *options.checkpoint;
    std::optional<model::Model> model;
    if (options.model) {
      auto& endpoint = *assignment.mutable_model();
      // Must name the same API that script() encodes its answers in, or the session could not read
      // them. ModelApi::chat is the value that reaches the last branch.
      endpoint.set_api(api_ == ModelApi::messages ? api::MODEL_API_ANTHROPIC
                       : api_ == ModelApi::responses ? api::MODEL_API_OPENAI
                                                     : api::MODEL_API_OPENAI_COMPATIBLE);
      endpoint.set_base_url(models_.base_url());
      endpoint.set_model("model-x");
      // Bound to the executor of this run's io_context, so it is made here for the run and moved
      // into the session instead of being kept in the harness.
      auto made = model::Model::make(ioc.get_executor(), endpoint, zarnet_platform::Secret("model-token"));
      EXPECT_TRUE(made.has_value());
      model = std::move(*made);
    }
    api::StartSessionResponse started;
    started.set_session_token("session-token");
    started.set_key_id("key-1");

    // The key and the session token must match what chat_ was constructed with. The retry delay is
    // cut to 1 ms so that a repeated decisions wait costs next to nothing, and the 25000 comes
    // back as wait_ms in the request that
    // ADecisionStartsATaskAndAResumedSessionDoesNotAnnounceItself checks.
    Setup setup{.key = key_of(1),
                .server = chat_.base_url(),
                .assignment = std::move(assignment),
                .started = std::move(started),
                .model = std::move(model),
                .idle = options.idle,
                .tools = test_tools(hooks_),
                .waits = {.decisions_retry = 1ms, .awaited_news = 30s, .decisions_wait_ms = 25000}};

    // Two layers with different meanings: an empty optional says the session has not ended, while
    // an error inside says it ended and failed.
    std::optional<std::expected<void, Error>> result;
    asio::co_spawn(ioc, session::run(std::move(setup), std::move(halt)),
                   [&](std::exception_ptr failure, std::expected<void, Error> done) {
                     // Rethrown inside the handler, the exception leaves ioc.run() and reaches the
                     // test instead of being lost.
                     if (failure) std::rethrow_exception(failure);
                     result = std::move(done);
                     // The guard timer, and perhaps the coroutine beside the session, are still
                     // pending here. Without the stop, ioc.run() would go on until the guard's 10
                     // s were over.
                     ioc.stop();
                   });
    // The coroutine reads its captures from the closure inside options and not from its own frame,
    // so options must live until ioc.run() returns. A temporary passed to run() does.
    if (options.beside) asio::co_spawn(ioc, options.beside(writer), asio::detached);
    // A session that hangs is a failure, not a test that never ends.
    asio::steady_timer guard(ioc, 10s);
    // An expired timer comes without an error code. A cancelled wait comes with one and must not
    // stop the context.
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) ioc.stop();
    });
    ioc.run();
    // An EXPECT because ASSERT macros need a function returning void. The error returned below
    // then lets the caller's own check fail without reading an empty optional.
    EXPECT_TRUE(result.has_value()) << "the session did not end";
    return result.value_or(std::unexpected(Error::tool("the session did not end")));
  }

  // What the agent published, one line per event, in order.
  std::vector<std::string> record() {
    std::vector<std::string> lines;
    for (const auto& published : chat_.publishes()) {
      const auto& event = published.publish.event();
      auto header = zarnet_proto::event::decode_header(event.header());
      // Events of other authors and headers that do not decode are left out. Publishes the server
      // refused are still listed: the hushed runs show the message line although the answer became
      // a draft.
      if (!header || header->author() != agent_did) continue;
      lines.push_back(line_of(*header, event.body()));
    }
    return lines;
  }

  // Whether the session has finished a task and waits for news.
  bool waiting() {
    // Stays true once the text has been published, since the record only grows, so it marks the
    // first wait and not the current state. In a hushed place the cards have no text and this
    // never becomes true.
    for (const auto& line : record()) {
      if (line.find("Waiting for news in the thread.") != std::string::npos) return true;
    }
    return false;
  }

  // The checkpoints saved, in order.
  std::vector<api::SaveCheckpointRequest> saves() {
    return bodies<api::SaveCheckpointRequest>("/v1/agents/sessions/checkpoint");
  }
  // One entry per request, including refused ones, so retries can be counted.
  std::vector<api::WaitDecisionsRequest> decision_waits() {
    return bodies<api::WaitDecisionsRequest>("/v1/agents/decisions/wait");
  }

  // What the n-th model call carried, read from its body in any of the three APIs.
  struct Sent {
    std::string system;
    std::vector<std::string> tools;
    std::uint64_t max_tokens = 0;
    // The texts of the user's messages and the tool results, in order, as
    // "user: TEXT" and "result ID: TEXT".
    std::vector<std::string> fed;
  };
  // Calls are counted from zero. The body is const, and nlohmann's operator[] on a const object
  // requires the key to exist, so the containers read that way must be present; value() covers
  // fields that may be missing.
  Sent sent(std::size_t call) const {
    const auto body = models_.body(call);
    Sent out;
    // Content is either a plain string or a list of blocks. Text blocks are joined with a blank
    // line, so "a" and "b" give "a\n\nb", and blocks of other types are left out.
    const auto text_of = [](const nlohmann::json& content) {
      if (content.is_string()) return content.get<std::string>();
      std::string joined;
      for (const auto& block : content) {
        if (block.value("type", "") == "text") joined += (joined.empty() ? "" : "\n\n") + block.value("text", "");
      }
      return joined;
    };
    switch (api_) {
      // Here tool results travel as blocks inside user messages, so both kinds are read from the
      // user's messages in block order. Each text block gives a line of its own, where the other
      // two APIs give one line per message.
      case ModelApi::messages:
        out.system = body["system"][0].value("text", "");
        for (const auto& tool : body["tools"]) out.tools.push_back(tool.value("name", ""));
        out.max_tokens = body.value("max_tokens", 0u);
        for (const auto& message : body["messages"]) {
          if (message.value("role", "") != "user") continue;
          for (const auto& block : message["content"]) {
            if (block.value("type", "") == "tool_result") {
              out.fed.push_back("result " + block.value("tool_use_id", "") + ": " + block.value("content", ""));
            } else if (block.value("type", "") == "text") {
              out.fed.push_back("user: " + block.value("text", ""));
            }
          }
        }
        break;
      // The system text is the first message, which the loop then passes over because its role is
      // neither "tool" nor "user". Each tool result is a message of its own.
      case ModelApi::chat:
        out.system = body["messages"][0].value("content", "");
        for (const auto& tool : body["tools"]) out.tools.push_back(tool["function"].value("name", ""));
        out.max_tokens = body.value("max_tokens", 0u);
        for (const auto& message : body["messages"]) {
          if (message.value("role", "") == "tool") {
            out.fed.push_back("result " + message.value("tool_call_id", "") + ": " + message.value("content", ""));
          } else if (message.value("role", "") == "user") {
            out.fed.push_back("user: " + text_of(message["content"]));
          }
        }
        break;
      // The input is a flat list: results are recognised by their type and user texts by their
      // role. The model's own messages and function calls match neither branch and drop out.
      case ModelApi::responses:
        out.system = body.value("instructions", "");
        for (const auto& tool : body["tools"]) out.tools.push_back(tool.value("name", ""));
        out.max_tokens = body.value("max_output_tokens", 0u);
        for (const auto& item : body["input"]) {
          if (item.value("type", "") == "function_call_output") {
            out.fed.push_back("result " + item.value("call_id", "") + ": " + item.value("output", ""));
          } else if (item.value("role", "") == "user") {
            out.fed.push_back("user: " + text_of(item["content"]));
          }
        }
        break;
    }
    return out;
  }

  // The first user message of the n-th model call.
  std::string first_user_text(std::size_t call) const {
    // Counts on the first line fed being a user's text, from which the six characters of "user: "
    // are cut. A call that carried nothing gives an empty string.
    const auto fed = sent(call).fed;
    return fed.empty() ? "" : fed[0].substr(std::string_view("user: ").size());
  }

private:
  template <class M>
  std::vector<M> bodies(std::string_view path) {
    std::vector<M> out;
    for (const auto& request : chat_.http().requests()) {
      if (request.path() != path) continue;
      M message;
      // A body that does not decode fails the test but is still added, so the count matches the
      // requests made.
      EXPECT_TRUE(zarnet_proto::pb::decode(request.body, message).has_value());
      out.push_back(std::move(message));
    }
    return out;
  }

  std::string line_of(const zarnet::event::v1::EventHeader& header, const std::string& body) const {
    bool in_thread = false;
    bool update = false;
    for (const auto& ref : header.refs()) {
      // Only a thread rooted at Ada's question counts, so an event in another thread would appear
      // without "[thread]" and break the comparison. A target reference means the event changes an
      // earlier card.
      in_thread = in_thread || (ref.kind() == zarnet::event::v1::REF_KIND_THREAD_ROOT && ref.id() == question_);
      update = update || ref.kind() == zarnet::event::v1::REF_KIND_TARGET;
    }
    const std::string where = in_thread ? " [thread]" : "";
    if (header.type() == "zarnet.agent.v1.SessionStarted") {
      auto started = zarnet_proto::pb::decode<agent_pb::SessionStarted>(body);
      return fmt::format("started {} for {}{}", started->session(), started->requested_by(), where);
    }
    if (header.type() == "zarnet.agent.v1.SessionStopped") {
      auto stopped = zarnet_proto::pb::decode<agent_pb::SessionStopped>(body);
      return fmt::format("stopped {} {}{}", stopped->session(), agent_pb::SessionStopReason_Name(stopped->reason()),
                         where);
    }
    if (header.type() == "zarnet.chat.v1.Message") {
      auto message = zarnet_proto::pb::decode<chat::Message>(body);
      // The {:?} format quotes and escapes the text. A line break becomes a backslash and an n,
      // which is why the raw strings in the expected records spell "\n" and still match.
      return fmt::format("message {:?}{}", message->text(), where);
    }
    if (header.type() == "zarnet.agent.v1.Activity") {
      auto activity = zarnet_proto::pb::decode<agent_pb::Activity>(body);
      // The enum's common prefix is cut off, so ACTIVITY_KIND_TOOL_CALL prints as TOOL_CALL; the
      // status below is shortened the same way.
      std::string kind =
          agent_pb::ActivityKind_Name(activity->kind()).substr(std::string_view("ACTIVITY_KIND_").size());
      std::string status =
          agent_pb::ActivityStatus_Name(activity->status()).substr(std::string_view("ACTIVITY_STATUS_").size());
      std::string line = fmt::format("card {} {} {:?} {:?}", kind, status, activity->title(), activity->summary());
      // Lifecycle cards carry usage even when it is zero, as in "(0 in, 0 out)", while plan and
      // tool cards have none. Presence is tested, not the amount.
      if (activity->has_usage()) {
        line += fmt::format(" ({} in, {} out)", activity->usage().input_tokens(), activity->usage().output_tokens());
      }
      return line + (update ? " update" : " new") + where;
    }
    // Named instead of dropped, so an unexpected kind of event shows up as a difference from the
    // expected record.
    return "other " + header.type();
  }

  ModelApi api_;
  // Declared before chat_ because members are initialised in declaration order and chat_'s
  // initialiser asks this key for its public half.
  zarnet_proto::keys::SigningKey session_key_ = key_of(1);
  FakeChatServer chat_;
  // Must follow chat_, which it is constructed from.
  zarnet_testing::PlaceRoutes routes_{chat_, {.agent = std::string(agent_did), .channel = std::string(channel)}};
  FakeModelServer models_;
  zarnet_client::Identity ada_;
  zarnet_client::Identity agent_;
  std::string question_;
  // A member and not a local of run(), because the toolbox closures refer to it for as long as the
  // session lives.
  ToolHooks hooks_;
};

// Polls the condition every millisecond, then sets the signal once. If the condition never holds,
// the loop goes on until the context is stopped by the session's end or by the guard.
std::function<asio::awaitable<void>(zarnet_platform::async::WatchWriter<Halt>&)> halt_when(
    std::function<bool()> condition, Halt value) {
  return [condition = std::move(condition), value](auto& writer) -> asio::awaitable<void> {
    while (!condition()) co_await pause(1ms);
    writer.set(value);
  };
}

const ModelApi every_api[] = {ModelApi::messages, ModelApi::chat, ModelApi::responses};

// Used as part of test names, which GoogleTest limits to letters, digits and underscores.
std::string api_name(ModelApi api) {
  switch (api) {
    case ModelApi::messages:
      return "Messages";
    case ModelApi::chat:
      return "ChatCompletions";
    case ModelApi::responses:
      return "Responses";
  }
  return "Unknown";
}

class WholeSession : public ::testing::TestWithParam<ModelApi> {};

// The plain path with default options: a question in a thread, one tool call, an answer, then an
// idle end. Usage adds up over the calls, so the lifecycle card goes from 100 in and 10 out to 250
// (100 + 150) in and 15 (10 + 5) out.
TEST_P(WholeSession, OnLoopback) {
  Harness h(GetParam());
  // Text that comes with a tool call becomes the plan card. Text without one, as in the next
  // answer, is the reply and is posted as a message.
  h.script({.text = "Let me look that up.", .calls = {lookup("toolu_1")}, .usage = {.input = 100, .output = 10}});
  h.script(answer::text(h.api(), "It is 42.", {.input = 150, .output = 5}));

  ASSERT_TRUE(h.run({}).has_value());

  EXPECT_EQ(h.record(), (std::vector<std::string>{
                            R"(started s-1 for did:zarnet:test:ada [thread])",
                            R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                            R"(card LIFECYCLE RUNNING "" "Working on it." (100 in, 10 out) update [thread])",
                            R"(card PLAN RUNNING "Plan" "Let me look that up." new [thread])",
                            R"(card TOOL_CALL RUNNING "lookup" "6x7" new [thread])",
                            R"(card TOOL_CALL DONE "lookup" "found 42" update [thread])",
                            R"(card LIFECYCLE RUNNING "" "Working on it." (250 in, 15 out) update [thread])",
                            R"(message "It is 42.\n\n— Planner" [thread])",
                            R"(card PLAN DONE "Plan" "Done; my answer is in the thread." update [thread])",
                            R"(card LIFECYCLE PENDING "" "Waiting for news in the thread." (250 in, 15 out) update [thread])",
                            R"(card LIFECYCLE DONE "" "Done." (250 in, 15 out) update [thread])",
                            R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])",
                        }));

  // The model saw the conversation and got the tool's result back.
  ASSERT_EQ(h.models().call_count(), 2u);
  const auto first = h.sent(0);
  EXPECT_TRUE(first.system.starts_with("You are Planner, an agent in Zarnet")) << first.system;
  EXPECT_NE(h.first_user_text(0).find("Ada, "), std::string::npos);
  EXPECT_NE(h.first_user_text(0).find(": @Planner what is 6×7?\n"), std::string::npos);
  EXPECT_EQ(first.tools, (std::vector<std::string>{"lookup", "ask_people", "stop_me"}));
  EXPECT_EQ(first.max_tokens, 4096u);
  const auto second = h.sent(1);
  // The opening prompt and the tool's result. The model's own words and its call are in the body
  // too, but sent() keeps only what was fed to it.
  ASSERT_EQ(second.fed.size(), 2u);
  EXPECT_EQ(second.fed[1], "result toolu_1: the answer is 42");

  // A checkpoint before and after the task; the second has the task's work.
  const auto saves = h.saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_TRUE(saves[0].checkpoint().working());
  EXPECT_FALSE(saves[1].checkpoint().working());
  // One line per tool call, taken from the outcome's activity, and a last one for the reply,
  // without the signature.
  EXPECT_EQ(std::vector<std::string>(saves[1].checkpoint().work().begin(), saves[1].checkpoint().work().end()),
            (std::vector<std::string>{"lookup: found 42", "replied: It is 42."}));
  EXPECT_EQ(saves[1].checkpoint().input_tokens(), 250u);
  EXPECT_FALSE(saves[1].pause());
}

INSTANTIATE_TEST_SUITE_P(EveryApi, WholeSession, ::testing::ValuesIn(every_api),
                         [](const auto& info) { return api_name(info.param); });

// Builds its own Setup because Harness::run fills in a valid agent DID. Here ":a:" is missing, and
// the empty list of hellos shows that the session ended before it greeted the server.
TEST(Session, ADidWithoutAgentMarkerFailsBeforeConnecting) {
  Harness h;
  asio::io_context ioc;
  auto [writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  session::Setup setup{.key = key_of(1), .server = h.chat().base_url()};
  setup.assignment.set_agent("did:zarnet:test:planner");
  std::optional<std::expected<void, Error>> result;
  asio::co_spawn(ioc, run(std::move(setup), std::move(halt)),
                 [&](std::exception_ptr, std::expected<void, Error> r) { result = std::move(r); });
  // Needs no guard or stop: with nothing else pending, run() returns as soon as the session's
  // coroutine has ended.
  ioc.run();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message(), "the agent's DID names no community: did:zarnet:test:planner");
  EXPECT_EQ(h.chat().hellos().size(), 0u);
}

// --- a table of session runs ------------------------------------------------------

struct Run {
  // One row of the table. The script and the check may be left empty, and an empty record is not
  // compared. The options function is called without a test, so each row must have one.
  std::string name;
  std::function<void(Harness&)> script;
  std::function<Options(Harness&)> options;
  std::vector<std::string> record;  // the agent's events, in order
  std::function<void(Harness&)> check;
};

// A checkpoint of a session that had asked Ada something. Its seen position is the head of the log
// at the time of the call, so the question already posted is not news. With working true the
// session was cut off within a task and resumes at once; with false it waits.
api::SessionCheckpoint resumed_at(Harness& h, bool working, std::vector<std::string> approvals) {
  api::SessionCheckpoint checkpoint;
  checkpoint.add_work("ask_people: asked Ada");
  checkpoint.set_seen(h.chat().head());
  checkpoint.set_working(working);
  for (auto& id : approvals) checkpoint.add_approvals(std::move(id));
  return checkpoint;
}

api::WaitDecisionsResponse approved_by_ada() {
  api::WaitDecisionsResponse decided;
  auto& approval = *decided.add_approvals();
  approval.set_id("ap-1");
  // Long enough to be shortened in the model's prompt, which shows it up to "so the team can…"
  // without the last word.
  approval.set_action("deploy the site to production before the weekend so the team can test");
  approval.set_state(api::APPROVAL_STATE_APPROVED);
  approval.set_decided_by(std::string(ada_did));
  return decided;
}

// Looks at message lines only, so a card with the same words does not count. The text is compared
// with its escaped form, so a line break in it would not match. A refused message counts as
// posted.
bool posted(Harness& h, std::string_view text) {
  for (const auto& line : h.record()) {
    if (line.starts_with("message") && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> work_of(const api::SaveCheckpointRequest& save) {
  return {save.checkpoint().work().begin(), save.checkpoint().work().end()};
}

// Each row is played against all three APIs, so scripts go through h.api() or the harness's own
// encoding. The lambdas may capture the harness by reference because the test keeps it until the
// checks are done.
const std::vector<Run> runs = {
    {.name = "HaltDuringAModelCall",
     .script = [](Harness& h) { h.script(zarnet_testing::Hold{}); },
     .options =
         [](Harness& h) {
           // The held answer keeps the model call open, and the signal waits until the server has
           // counted that call. A signal set any earlier could end the session before it ever
           // asked the model.
           return Options{.beside = halt_when([&h] { return h.models().call_count() == 1; }, Halt::stop)};
         },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE DONE "" "Stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_STOPPED [thread])"},
     .check =
         [](Harness& h) {
           // The abandoned call was closed, not left to run.
           EXPECT_TRUE(h.models().http().wait_holds_closed(1, 5s));
         }},
    {.name = "SuspendSavesTheCheckpointAndPublishesNothing",
     .script = [](Harness& h) { h.script(zarnet_testing::Hold{}); },
     .options =
         [](Harness& h) {
           // The same moment as in the run above, but suspend leaves the card at RUNNING and sends
           // no stopped event, so the session can be resumed later.
           return Options{.beside = halt_when([&h] { return h.models().call_count() == 1; }, Halt::suspend)};
         },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])"},
     .check =
         [](Harness& h) {
           const auto saves = h.saves();
           ASSERT_EQ(saves.size(), 2u);
           // The second save still says the task is under way. That is the state
           // ACutOffRunResumesAtOnce starts from.
           EXPECT_TRUE(saves[1].checkpoint().working());
           EXPECT_FALSE(saves[1].pause());
         }},
    {.name = "LimitDuringAModelCall",
     .script = [](Harness& h) { h.script(zarnet_testing::Hold{}); },
     .options =
         [](Harness& h) {
           return Options{.beside = halt_when([&h] { return h.models().call_count() == 1; }, Halt::limit)};
         },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE DONE "" "I reached a limit and stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_LIMIT [thread])"}},
    {.name = "PauseSavesWithPauseAndShowsItsText",
     .script =
         [](Harness& h) {
           // ask_people leaves an approval pending. The decisions request is then held open, so no
           // decision ever comes and the session pauses instead of ending; the record has no
           // "stopped" line.
           h.script(answer::tool_calls(h.api(), {{"toolu_1", "ask_people", {{"q", "ok?"}}}}));
           h.chat().http().answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
         },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(card TOOL_CALL RUNNING "ask_people" "ok?" new [thread])",
                R"(card TOOL_CALL DONE "ask_people" "asked Ada" update [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for Ada's answer." (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for Ada's answer. Paused until then." (0 in, 0 out) update [thread])"},
     .check =
         [](Harness& h) {
           const auto saves = h.saves();
           // The two saves around a task, as in OnLoopback, and a third for the pause that carries
           // the wait text and the approval to resume with.
           ASSERT_EQ(saves.size(), 3u);
           EXPECT_TRUE(saves[2].pause());
           EXPECT_EQ(saves[2].checkpoint().waiting(), waiting_for_ada);
           ASSERT_EQ(saves[2].checkpoint().approvals_size(), 1);
           EXPECT_EQ(saves[2].checkpoint().approvals(0), "ap-1");
         }},
    {.name = "OverBudgetRepliesAndEndsAtItsLimit",
     .options = [](Harness&) { return Options{.over_budget = "the team's monthly budget is spent"}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(message "I cannot work on this now: the team's monthly budget is spent." [thread])",
                R"(card LIFECYCLE DONE "" "I reached a limit and stopped." (0 in, 0 out) new [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_LIMIT [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.models().call_count(), 0u); }},
    {.name = "BudgetReachedEndsTheTask",
     .script = [](Harness& h) { h.script(answer::budget("12.50 USD of 12.50 USD")); },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(message "I reached a budget and stopped: 12.50 USD of 12.50 USD." [thread])",
                R"(card LIFECYCLE DONE "" "I reached a limit and stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_LIMIT [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.models().call_count(), 1u); }},
    {.name = "TheThirtyStepLimit",
     .script =
         [](Harness& h) {
           // One answer more than the session may use. If it took a 31st step it would get an
           // answer and the count of 30 would fail, so the count shows the session's own limit and
           // not the end of the script.
           for (int i = 0; i < 31; ++i) {
             h.script(answer::tool_calls(h.api(), {lookup("toolu_" + std::to_string(i))}));
           }
         },
     .options = [](Harness&) { return Options{}; },
     .check =
         [](Harness& h) {
           EXPECT_EQ(h.models().call_count(), 30u);
           EXPECT_TRUE(posted(h, "I stopped after 30 steps without finishing. Tell me how to go on."));
           const auto saves = h.saves();
           ASSERT_FALSE(saves.empty());
           const auto work = work_of(saves.back());
           // Thirty lookups and the closing "stopped after 30 steps".
           EXPECT_EQ(work.size(), 31u);
           EXPECT_EQ(work.back(), "stopped after 30 steps");
           EXPECT_EQ(h.record().back(), "stopped s-1 SESSION_STOP_REASON_IDLE [thread]");
         }},
    {.name = "ADecisionStartsATaskAndAResumedSessionDoesNotAnnounceItself",
     .script =
         [](Harness& h) {
           // The server answers with what was decided as often as it is asked.
           h.chat().http().answer("/v1/agents/decisions/wait", zarnet_testing::reply(approved_by_ada()));
           h.script(answer::text(h.api(), "Deployed."));
         },
     .options =
         [](Harness& h) {
           // The long idle time leaves the decision as the only thing that can start the task, and
           // the stop is sent once the answer is out. The end is therefore "Stopped." and not
           // idle.
           return Options{.idle = 60'000ms,
                          .checkpoint = resumed_at(h, false, {"ap-1"}),
                          .beside = halt_when([&h] { return posted(h, "Deployed."); }, Halt::stop)};
         },
     .record = {R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(message "Deployed.\n\n— Planner" [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for news in the thread." (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "Stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_STOPPED [thread])"},
     .check =
         [](Harness& h) {
           // The work kept in the checkpoint comes first and the decision follows as a new line,
           // with the action shortened and the decider shown by display name.
           EXPECT_NE(h.first_user_text(0).find("- ask_people: asked Ada\n- people decided: your request to deploy "
                                               "the site to production before the weekend so the team can… was "
                                               "approved by Ada\n"),
                     std::string::npos)
               << h.first_user_text(0);
           const auto waits = h.decision_waits();
           // The server gives its answer each time it is asked, so the number of waits is not
           // fixed; the first one is what must carry the checkpoint's approval.
           ASSERT_GE(waits.size(), 1u);
           ASSERT_EQ(waits[0].approvals_size(), 1);
           EXPECT_EQ(waits[0].approvals(0), "ap-1");
           EXPECT_EQ(waits[0].wait_ms(), 25000u);
         }},
    {.name = "AFailedDecisionsWaitIsTriedAgain",
     .script =
         [](Harness& h) {
           // Refused twice: a wait that lost its race to the subscription's first item
           // may have taken the first refusal.
           for (int i = 0; i < 2; ++i) {
             h.chat().http().once("/v1/agents/decisions/wait",
                                  zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "restarting"));
           }
           h.chat().http().answer("/v1/agents/decisions/wait", zarnet_testing::reply(approved_by_ada()));
           h.script(answer::text(h.api(), "Deployed."));
         },
     .options =
         [](Harness& h) {
           return Options{.idle = 60'000ms,
                          .checkpoint = resumed_at(h, false, {"ap-1"}),
                          .beside = halt_when([&h] { return posted(h, "Deployed."); }, Halt::stop)};
         },
     .check =
         [](Harness& h) {
           // Two refused waits and at least one that was answered. The single model call shows
           // that the repeats did not start extra tasks.
           EXPECT_GE(h.decision_waits().size(), 3u);
           EXPECT_EQ(h.models().call_count(), 1u);
         }},
    {.name = "AnotherRefusalOfTheDecisionsWaitEndsTheSession",
     .script =
         [](Harness& h) {
           // Unlike the 503 above, a 403 is not tried again. The session reports itself as FAILED,
           // yet run() returns normally, as EndAsExpected requires of each row.
           h.chat().http().answer("/v1/agents/decisions/wait",
                                  zarnet_testing::refuse(403, api::ERROR_CODE_FORBIDDEN, "not yours"));
         },
     .options = [](Harness& h) { return Options{.idle = 60'000ms, .checkpoint = resumed_at(h, false, {"ap-1"})}; },
     .record = {R"(card LIFECYCLE FAILED "" "Something went wrong; I stopped." (0 in, 0 out) new [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_FAILED [thread])"}},
    {.name = "ACutOffRunResumesAtOnce",
     .script = [](Harness& h) { h.script(answer::text(h.api(), "Done it.")); },
     .options = [](Harness& h) { return Options{.checkpoint = resumed_at(h, true, {})}; },
     .record = {R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(message "Done it.\n\n— Planner" [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for news in the thread." (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "Done." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"},
     .check =
         [](Harness& h) {
           // The task starts with neither a message nor a decision, from the checkpoint's working
           // flag alone. The added line warns the model that some of its work may already be done.
           EXPECT_NE(h.first_user_text(0).find(
                         "- ask_people: asked Ada\n- your run was cut off: check what you had done before going on\n"),
                     std::string::npos);
         }},
    {.name = "AResumedSessionThatNobodyCallsEndsIdle",
     .options = [](Harness& h) { return Options{.checkpoint = resumed_at(h, false, {})}; },
     .record = {R"(card LIFECYCLE DONE "" "Done." (0 in, 0 out) new [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.models().call_count(), 0u); }},
    {.name = "WithoutAModelTheOwnerIsNamed",
     .options = [](Harness&) { return Options{.model = false}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(message "I have no model to think with yet. Ada can choose one in my profile." [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for news in the thread." (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "Done." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"}},
    {.name = "AModelFailureIsExplainedAndTheSessionGoesOn",
     .script = [](Harness& h) { h.script(answer::error(401, "invalid x-api-key")); },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card ERROR FAILED "Model" "the model API answered 401: invalid x-api-key" new [thread])",
                R"(message "I could not reach my model: the model API answered 401: invalid x-api-key" [thread])",
                R"(card LIFECYCLE PENDING "" "Waiting for news in the thread." (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "Done." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"}},
    {.name = "NewsDuringATaskReachesTheModel",
     .script =
         [](Harness& h) {
           h.script(answer::tool_calls(h.api(), {lookup("toolu_1")}));
           h.script(answer::text(h.api(), "42 and 56."));
         },
     .options =
         [](Harness& h) {
           // Ada's message is stored while the first tool call is in progress. With no idle time
           // left after the task, it has to reach the model within this task, on the second call.
           return Options{.on_lookup = [&h] { h.post_as_ada("Also check 7×8.", {}, h.question()); }};
         },
     .check =
         [](Harness& h) {
           ASSERT_EQ(h.models().call_count(), 2u);
           const auto fed = h.sent(1).fed;
           // The opening prompt, the tool's result and then the news, which comes after the
           // result.
           ASSERT_EQ(fed.size(), 3u);
           EXPECT_EQ(fed[1], "result toolu_1: the answer is 42");
           const std::string news = fed[2];
           EXPECT_TRUE(news.starts_with("user: New in the thread while you worked (adapt your plan to it and say so):\n["))
               << news;
           EXPECT_TRUE(news.ends_with(" UTC: Also check 7×8.")) << news;
           // The same first and last position means exactly one line break, the one after the
           // heading.
           EXPECT_EQ(news.find('\n'), news.rfind('\n')) << "one line per new message: " << news;
         }},
    {.name = "AStopBetweenToolCallsEndsBeforeTheNextOne",
     .script =
         [](Harness& h) {
           // All three calls come in one answer. The second sets the stop signal, so the record
           // has cards for lookup and stop_me but none for toolu_3, and the model is not asked
           // again.
           h.script(answer::tool_calls(
               h.api(), {lookup("toolu_1"), {"toolu_2", "stop_me", {{"q", "now"}}}, lookup("toolu_3")}));
         },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(card TOOL_CALL RUNNING "lookup" "6x7" new [thread])",
                R"(card TOOL_CALL DONE "lookup" "found 42" update [thread])",
                R"(card TOOL_CALL RUNNING "stop_me" "now" new [thread])",
                R"(card TOOL_CALL DONE "stop_me" "asked" update [thread])",
                R"(card LIFECYCLE DONE "" "Stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_STOPPED [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.models().call_count(), 1u); }},
    {.name = "TheAgentsOwnMessageDoesNotCallIt",
     .script =
         [](Harness& h) { h.script(answer::text(h.api(), "It is 42.")); },
     .options =
         [](Harness& h) {
           // With no idle time the session would be over before the note could be posted; 300 ms
           // leaves room for it to arrive and be passed over, and the session still ends by
           // itself.
           return Options{.idle = 300ms, .beside = [&h](auto&) -> asio::awaitable<void> {
             while (!h.waiting()) co_await pause(1ms);
             // In the session's own thread, where a message from Ada would start a task, as
             // ANewMessageStartsATask shows.
             h.post_as_agent("@Planner note to self: 42.", h.question());
           }};
         },
     .check =
         [](Harness& h) {
           EXPECT_EQ(h.models().call_count(), 1u);
           EXPECT_EQ(h.record().back(), "stopped s-1 SESSION_STOP_REASON_IDLE [thread]");
         }},
    {.name = "ANewMessageStartsATask",
     .script =
         [](Harness& h) {
           h.script(answer::text(h.api(), "It is 42."));
           h.script(answer::text(h.api(), "It is 56."));
         },
     .options =
         [](Harness& h) {
           return Options{.idle = 60'000ms, .beside = [&h](auto& halt) -> asio::awaitable<void> {
             while (!h.waiting()) co_await pause(1ms);
             // No mention is passed: a message in the session's thread is enough to call it.
             h.post_as_ada("And 7×8?", {}, h.question());
             while (!posted(h, "It is 56.")) co_await pause(1ms);
             // Set only after the second answer is out. Without it the session would idle for 60 s
             // and the guard would fail the test.
             halt.set(Halt::stop);
           }};
         },
     .check =
         [](Harness& h) {
           EXPECT_EQ(h.models().call_count(), 2u);
           // A new task opens with a prompt of its own, so the message is in the first user text
           // of the second call, not in a news block.
           EXPECT_NE(h.first_user_text(1).find(": And 7×8?\n"), std::string::npos);
         }},
    {.name = "AResyncEndsTheSessionAsIdle",
     .script =
         [](Harness& h) { h.script(answer::text(h.api(), "It is 42.")); },
     .options =
         [](Harness& h) {
           return Options{.idle = 60'000ms, .beside = [&h](auto&) -> asio::awaitable<void> {
             while (!h.waiting()) co_await pause(1ms);
             // Comes after waiting() is true, when the subscription surely exists; at(0) would
             // throw without one. The long idle time rules out an ordinary idle end within the
             // guard's 10 s.
             h.chat().resync(1, h.chat().subscriptions(1).at(0).sub_id, 0);
           }};
         },
     .check =
         [](Harness& h) {
           const auto record = h.record();
           ASSERT_GE(record.size(), 2u);
           EXPECT_EQ(record[record.size() - 2], R"(card LIFECYCLE DONE "" "Done." (0 in, 0 out) update [thread])");
           EXPECT_EQ(record.back(), "stopped s-1 SESSION_STOP_REASON_IDLE [thread]");
         }},
    {.name = "InAHushedPlaceTheAnswerBecomesADraft",
     .script =
         [](Harness& h) {
           api::AgentFlowResponse flow;
           auto& here = *flow.add_conversations();
           here.set_channel(std::string(channel));
           here.set_here(true);
           // The place is closed to writing from the start, so even the first card has no text and
           // no plan or tool cards appear. The conversation named in the read list, #finance, is
           // the reason given to the model.
           here.set_writable(false);
           flow.add_read()->set_name("#finance");
           h.routes().set_flow(flow);
           // The server refuses as well: the answer is tried as a message first, and the refusal
           // sends it to a draft.
           h.chat().on_publish(refuse_messages(api::ERROR_CODE_FLOW_BLOCKED, "flow"));
           h.script(answer::tool_calls(h.api(), {lookup("toolu_1")}, "Checking."));
           h.script(answer::text(h.api(), "It is 42."));
         },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "" (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "" (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE RUNNING "" "" (0 in, 0 out) update [thread])",
                // Refused by the server; the answer goes to a draft instead.
                R"(message "It is 42.\n\n— Planner" [thread])",
                R"(card LIFECYCLE PENDING "" "" (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "" (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"},
     .check =
         [](Harness& h) {
           EXPECT_NE(h.first_user_text(0).find("\n# You may not write here\n\nThis thread's sessions read #finance, "
                                               "which someone here cannot read."),
                     std::string::npos);
           const auto drafts = h.routes().drafts();
           ASSERT_EQ(drafts.size(), 1u);
           EXPECT_EQ(drafts[0].text(), "It is 42.\n\n— Planner");
           const auto saves = h.saves();
           ASSERT_FALSE(saves.empty());
           // The work line says "drafted" where an answer that reached the thread says "replied".
           EXPECT_EQ(work_of(saves.back()).back(), "drafted: It is 42.");
         }},
    {.name = "ThePlanLineTellsWhereTheAnswerWentOnlyOnceItWent",
     // Writable at first; the server refuses the answer under the audience rule, which
     // hushes the place: the plan line then loses its text instead of claiming the
     // answer is in the thread.
     .script =
         [](Harness& h) {
           // No flow is set here, so the first cards carry their texts. The refusal of the answer
           // is the session's first sign of the rule, and the cards after it are empty.
           h.chat().on_publish(refuse_messages(api::ERROR_CODE_FLOW_BLOCKED, "flow"));
           h.script(answer::tool_calls(h.api(), {lookup("toolu_1")}, "Checking."));
           h.script(answer::text(h.api(), "It is 42."));
         },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(card PLAN RUNNING "Plan" "Checking." new [thread])",
                R"(card TOOL_CALL RUNNING "lookup" "6x7" new [thread])",
                R"(card TOOL_CALL DONE "lookup" "found 42" update [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(message "It is 42.\n\n— Planner" [thread])",
                R"(card PLAN DONE "" "" update [thread])",
                R"(card LIFECYCLE PENDING "" "" (0 in, 0 out) update [thread])",
                R"(card LIFECYCLE DONE "" "" (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_IDLE [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.routes().drafts().size(), 1u); }},
    {.name = "AnAnswerThatCannotBePostedFailsTheSession",
     .script =
         [](Harness& h) {
           // Only the error code differs from the run above. A rate limit does not hush the place:
           // no draft is made, the cards keep their texts, and the plan and the session end as
           // FAILED.
           h.chat().on_publish(refuse_messages(api::ERROR_CODE_RATE_LIMITED, "slow down"));
           h.script(answer::tool_calls(h.api(), {lookup("toolu_1")}, "Checking."));
           h.script(answer::text(h.api(), "It is 42."));
         },
     .options = [](Harness&) { return Options{}; },
     .record = {R"(started s-1 for did:zarnet:test:ada [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) new [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(card PLAN RUNNING "Plan" "Checking." new [thread])",
                R"(card TOOL_CALL RUNNING "lookup" "6x7" new [thread])",
                R"(card TOOL_CALL DONE "lookup" "found 42" update [thread])",
                R"(card LIFECYCLE RUNNING "" "Working on it." (0 in, 0 out) update [thread])",
                R"(message "It is 42.\n\n— Planner" [thread])",
                R"(card PLAN FAILED "Plan" "I could not post my answer." update [thread])",
                R"(card LIFECYCLE FAILED "" "Something went wrong; I stopped." (0 in, 0 out) update [thread])",
                R"(stopped s-1 SESSION_STOP_REASON_FAILED [thread])"},
     .check = [](Harness& h) { EXPECT_EQ(h.routes().drafts().size(), 0u); }},
};

// Test names say which run failed; the bytes of the record would not.
void PrintTo(const Run& run, std::ostream* out) { *out << run.name; }

// Every run against each of the three APIs.
class SessionRuns : public ::testing::TestWithParam<std::tuple<Run, ModelApi>> {};

TEST_P(SessionRuns, EndAsExpected) {
  const auto& [run, api] = GetParam();
  Harness h(api);
  // The script runs before the options are made, since both act on the harness and resumed_at
  // reads the log's head at that moment.
  if (run.script) run.script(h);
  const auto result = h.run(run.options(h));
  // Holds for the runs that end as FAILED too: that outcome is told by the events and not by
  // run()'s result.
  ASSERT_TRUE(result.has_value()) << result.error().message();
  if (!run.record.empty()) {
    EXPECT_EQ(h.record(), run.record);
  }
  if (run.check) run.check(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionRuns,
                         ::testing::Combine(::testing::ValuesIn(runs), ::testing::ValuesIn(every_api)),
                         [](const auto& info) {
                           // Gives names such as ANewMessageStartsATask_Responses, so one run can
                           // be picked out for one API.
                           return std::get<0>(info.param).name + "_" + api_name(std::get<1>(info.param));
                         });

// The Messages API refuses empty text blocks: a reply that holds some beside its tool
// call must not make the next call fail.
TEST(Session, EmptyTextBlocksOfAReplyAreNotSentBack) {
  Harness h(ModelApi::messages);
  // Takes a normal tool call answer apart to add blocks the helper does not produce: an empty text
  // before the call and one of only whitespace after it. Both must be dropped.
  auto said = nlohmann::json::parse(answer::tool_calls(ModelApi::messages, {lookup("toolu_1")}).body);
  auto& content = said["content"];
  content.insert(content.begin(), {{"type", "text"}, {"text", ""}});
  content.push_back({{"type", "text"}, {"text", " \n"}});
  h.script(answer::json(200, said));
  h.script(answer::text(ModelApi::messages, "It is 42."));

  ASSERT_TRUE(h.run({}).has_value());
  EXPECT_TRUE(posted(h, "It is 42."));
  ASSERT_EQ(h.models().call_count(), 2u);
  const auto second = h.models().body(1);
  // Index 0 is the user's prompt and index 1 the model's turn as sent back. Comparing the whole
  // message shows that the tool call is the one block left.
  EXPECT_EQ(second["messages"][1], nlohmann::json::parse(R"({"role":"assistant","content":[)"
                                                          R"({"type":"tool_use","id":"toolu_1","name":"lookup",)"
                                                          R"("input":{"q":"6x7"}}]})"));
}

}  // namespace
}  // namespace zarnet_agent::session
