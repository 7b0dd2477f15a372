#pragma once
// The agent's model client: one endpoint that speaks the Anthropic Messages, OpenAI
// Responses or OpenAI Chat Completions API, and the neutral conversation types that
// the turn loop builds and reads. The dialects (anthropic, chat, responses) translate
// these types to and from their wire JSON.

#include "zarnet_platform/error.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_platform/secret.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarnet::api::v1 {
class ModelEndpoint;
}

namespace zarnet_agent {

// The HTTP user agent of the agent's own clients (model and web).
inline constexpr std::string_view user_agent_text = "zarnet-agent/0.0.0";

// The builder step every HTTP client of the agent goes through: its user agent.
inline zarnet_platform::http::Settings user_agent(zarnet_platform::http::Settings settings) {
  settings.user_agent = user_agent_text;
  return settings;
}

}  // namespace zarnet_agent

namespace zarnet_agent::model {

// JSON objects keep their keys in ascending byte order, whatever order they are
// built in: what goes to the model APIs is then the same bytes for the same request.
using Json = nlohmann::json;

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

struct Image {
  std::string media_type;  // such as "image/png"
  std::vector<std::uint8_t> bytes;
  bool operator==(const Image&) const = default;
};

struct ToolCall {
  std::string id;  // chosen by the model API
  std::string name;
  Json arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ToolResult {
  std::string id;  // of the call it answers
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

using Part = std::variant<Text, Image, ToolCall, ToolResult>;

enum class Role : std::uint8_t { user, assistant };

// Assistant turns hold what the model said (texts and tool calls); user turns hold
// what the agent feeds back (texts, images, tool results).
struct Turn {
  Role role = Role::user;
  std::vector<Part> parts;
  bool operator==(const Turn&) const = default;
};

struct ToolSpec {
  Json parameters;  // a JSON Schema object
  std::string name;
  std::string description;
  bool operator==(const ToolSpec&) const = default;
};

struct Request {
  std::string system;
  std::vector<ToolSpec> tools;  // offered in this order
  std::vector<Turn> turns;      // oldest first
  std::uint32_t max_tokens = 4096;
};

// Why the model stopped. Stopping to call tools is a normal end.
enum class Stop : std::uint8_t { end = 0, token_limit = 1, refusal = 2 };

struct Reply {
  std::vector<Part> parts;   // Text and ToolCall only, in the API's order
  std::uint64_t input = 0;   // input tokens, cache reads and writes included
  std::uint64_t output = 0;
  std::uint64_t cached = 0;  // input tokens served from the prompt cache
  Stop stop = Stop::end;

  // The texts joined with a blank line, trimmed at both ends of the whole.
  std::string text() const;
  bool operator==(const Reply&) const = default;
};

struct ModelError {
  struct Http {
    zarnet_platform::Error error;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string message;
  };
  struct Answer {
    std::string text;
  };
  struct UnknownApi {};
  using Kind = std::variant<Http, Status, Answer, UnknownApi>;

  // One row per kind, in the variant's order: the name of the debug form and the
  // display text, with "{}" where the kind's contents go.
  struct KindInfo {
    std::string_view name;
    std::string_view text;
  };
  static constexpr std::array<KindInfo, std::variant_size_v<Kind>> kinds{{
      {"Http", "cannot reach the model: {}"},
      {"Status", "the model API answered {}: {}"},
      {"Answer", "unexpected answer from the model API: {}"},
      {"UnknownApi", "this agent's model uses an API we do not know"},
  }};

  Kind kind;

  const KindInfo& info() const { return kinds[kind.index()]; }
  // The display text.
  std::string message() const;
  // The kind's name and fields, for logs and test failures.
  std::string debug() const;
  // The HTTP client's error behind an Http failure; nothing for the other kinds.
  const zarnet_platform::Error* source() const;
  // The model endpoint's budget signal: a 429 whose message begins with
  // "budget reached: ". Gives the rest of that message.
  std::optional<std::string_view> budget() const;
};

template <class T>
using Result = std::expected<T, ModelError>;

// Which wire API an endpoint speaks. The values are the client's kind numbers.
enum class Api : std::uint8_t { messages = 0, responses = 1, chat = 2 };

// The wire text of a request's turns as earlier calls sent them, so that a
// conversation that only grows is not serialised again from its start on every call.
// Hand one to every call of one conversation whose turns are only ever added at the
// end; what is sent stays the same bytes as without it.
class Serialised {
private:
  friend class Model;

  // The request's frame as text on both sides of its turns, and what it was made of:
  // it is made again only when one of these changes.
  struct Frame {
    std::string model;
    std::string system;
    std::vector<ToolSpec> tools;
    std::uint32_t max_tokens = 0;
    std::string head;  // up to the end of the turns array's own entries
    std::string tail;  // from the turns array's closing bracket on
    bool own_entries = false;  // whether the array has entries of its own before the turns
  };

  // The whole wire body of `request` in `dialect`, from what earlier calls left here.
  template <class Dialect>
  std::string body(std::string_view model, const Request& request, const Dialect& dialect);

  std::size_t count_ = 0;          // the turns taken so far
  std::string settled_;            // the entries of the turns before open_, joined by ","
  std::vector<std::string> open_;  // the entries of each later turn, compact, joined by ","
  // The text of the turn that carried the cache point last, with the point in it.
  std::optional<std::size_t> marked_at_;
  std::string marked_;
  std::optional<Frame> frame_;
};

// A model endpoint and the HTTP client that reaches it: immutable once made, one
// connection pool for any number of calls.
class Model {
public:
  static constexpr std::chrono::seconds connect_timeout{10};
  static constexpr std::chrono::seconds total_timeout{300};

  // api: the endpoint's ModelApi number (1 Messages, 2 Responses, 3 Chat
  // Completions); anything else is UnknownApi. Every trailing "/" of base_url goes.
  // The client's transfers run on the executor.
  static Result<Model> make(boost::asio::any_io_executor executor, std::int32_t api,
                            std::string_view base_url, std::string model, bool vision,
                            zarnet_platform::Secret token);
  // The same from the session's endpoint, of which it reads api, base_url, model and
  // vision.
  static Result<Model> make(boost::asio::any_io_executor executor,
                            const zarnet::api::v1::ModelEndpoint& endpoint,
                            zarnet_platform::Secret token);

  // One HTTP exchange, never retried. Abandoning it (a lost race) closes the
  // exchange and leaves the model usable. The request must outlive the call; pass
  // a named one, since g++ 12 destroys an aggregate temporary twice when its
  // full-expression holds a co_await.
  boost::asio::awaitable<Result<Reply>> complete(const Request& request) const;
  // The same, with the turns that `serialised` already holds taken from it as they
  // are, and the new ones added to it. Fewer turns than it holds start it afresh.
  boost::asio::awaitable<Result<Reply>> complete(const Request& request, Serialised& serialised) const;

  // The base URL without trailing "/".
  const std::string& base() const { return base_; }
  // The model name sent in every request.
  const std::string& name() const { return model_; }
  bool vision() const { return vision_; }
  Api api() const { return api_; }

private:
  Model(zarnet_platform::http::Client client, std::string base, std::string model,
        zarnet_platform::Secret token, bool vision, Api api);

  zarnet_platform::http::Client client_;
  std::string base_;
  std::string model_;
  zarnet_platform::Secret token_;
  bool vision_;
  Api api_;
};

// A tool call's arguments text as JSON: any valid JSON value as it is (trailing
// white space allowed), an empty object for any other text. Arguments nested deeper
// than zarnet_platform::json::max_depth are an Answer error: a value that deep is
// never carried on.
Result<Json> arguments(std::string_view text);

// Pieces the three dialects share.
namespace wire {

// The parsers' failure: an Answer error with this text.
std::unexpected<ModelError> bad_answer(std::string text);
// A + b, or the largest count when that does not fit: a count never wraps around.
std::uint64_t sum(std::uint64_t a, std::uint64_t b);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD rather than failing.
std::string compact(const Json& value);
// "data:{media type};base64,{bytes}"
std::string data_url(const Image& image);
// The value at a JSON pointer such as "/usage/input_tokens", or null when any step
// is missing or of the wrong type.
const Json* find(const Json& root, std::string_view pointer);
// A token count: a non-negative integer, else 0 (missing, negative, fractional,
// not a number).
std::uint64_t count(const Json& root, std::string_view pointer);
// The string at key in an object, or null.
const std::string* string_at(const Json& object, std::string_view key);
// The turn's parts with every ToolResult first, otherwise in their order.
std::vector<const Part*> results_first(const Turn& turn);
// The texts of the Text parts joined with "\n\n".
std::string joined_text(const std::vector<Part>& parts);

}  // namespace wire

}  // namespace zarnet_agent::model
