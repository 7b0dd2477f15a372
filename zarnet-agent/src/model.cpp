/*
 * Posts a model request over HTTP and turns the answer into a Reply, for three request formats
 * that differ in path, headers and JSON shape. Model::make checks the format number and builds the
 * client; Model::complete gets the JSON text from Serialised::body, posts it, parses the answer
 * and hands it to the parser of the chosen format. A Serialised kept by the caller holds turn text
 * between calls, so a growing conversation is not serialised again from its start. Failures travel
 * as a ModelError with one of four cases. The wire helpers at the end do small conversions and
 * lookups on JSON, turns and parts.
 */
#include "zarnet_agent/model.hpp"

#include "text.hpp"
#include "zarnet_agent/anthropic.hpp"
#include "zarnet_agent/chat.hpp"
#include "zarnet_agent/responses.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/json.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace zarnet_agent::model {

// Trimming comes after joining, so empty text parts at either end leave no stray blank lines.
std::string Reply::text() const { return std::string(text::trim(wire::joined_text(parts))); }

// The format text comes from info() at run time, so the compiler cannot check it against the
// arguments. A text may use one placeholder for Http and Answer and two for Status; one more than
// that makes fmt throw.
std::string ModelError::message() const {
  const auto text = fmt::runtime(info().text);
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Http>) {
          return fmt::format(text, k.error.text());
        } else if constexpr (std::is_same_v<K, Status>) {
          return fmt::format(text, k.status, k.message);
        } else if constexpr (std::is_same_v<K, Answer>) {
          return fmt::format(text, k.text);
        } else {
          // A new case added to the variant without its own branch stops the build here instead of
          // losing its details.
          static_assert(std::is_same_v<K, UnknownApi>);
          return std::string(info().text);
        }
      },
      kind);
}

// Text from outside is printed with {:?}, which quotes and escapes it, so a message with line
// breaks still fills one line. A Status prints its name followed by, say, { status: 500, message:
// "no message" }.
std::string ModelError::debug() const {
  const auto name = info().name;
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Http>) {
          return fmt::format("{}({})", name, k.error.debug());
        } else if constexpr (std::is_same_v<K, Status>) {
          return fmt::format("{} {{ status: {}, message: {:?} }}", name, k.status, k.message);
        } else if constexpr (std::is_same_v<K, Answer>) {
          return fmt::format("{}({:?})", name, k.text);
        } else {
          static_assert(std::is_same_v<K, UnknownApi>);
          return std::string(name);
        }
      },
      kind);
}

// The pointer leads into this object: it is good only while the ModelError lives and its kind is
// not replaced.
const zarnet_platform::Error* ModelError::source() const {
  const auto* http = std::get_if<Http>(&kind);
  return http != nullptr ? &http->error : nullptr;
}

// Both the status and the prefix must match, so an ordinary rate limit with status 429 gives
// nullopt. A 429 with "budget reached: 5 of 5 used" gives "5 of 5 used", a view into the stored
// message that must not outlive this error.
std::optional<std::string_view> ModelError::budget() const {
  constexpr std::string_view prefix = "budget reached: ";
  const auto* status = std::get_if<Status>(&kind);
  if (status == nullptr || status->status != 429 || !status->message.starts_with(prefix)) {
    return std::nullopt;
  }
  return std::string_view(status->message).substr(prefix.size());
}

Model::Model(zarnet_platform::http::Client client, std::string base, std::string model,
             zarnet_platform::Secret token, bool vision, Api api)
    : client_(std::move(client)),
      base_(std::move(base)),
      model_(std::move(model)),
      token_(std::move(token)),
      vision_(vision),
      api_(api) {}

Result<Model> Model::make(boost::asio::any_io_executor executor, std::int32_t api,
                          std::string_view base_url, std::string model, bool vision,
                          zarnet_platform::Secret token) {
  // The cast at the end relies on this range: api 1 becomes enum value 0 and api 3 becomes 2,
  // while 0 or 4 would name no format.
  if (api < 1 || api > 3) return std::unexpected(ModelError{ModelError::UnknownApi{}});
  zarnet_platform::http::Settings settings;
  settings.connect_timeout = connect_timeout;
  settings.total_timeout = total_timeout;
  // The host's configuration comes from its launch line: a proxy inherited through
  // http_proxy and the like must not send the model's calls (and the token) elsewhere.
  settings.proxy = zarnet_platform::http::Proxy::none();
  auto client = zarnet_platform::http::Client::create(std::move(executor), user_agent(std::move(settings)));
  if (!client) return std::unexpected(ModelError{ModelError::Http{std::move(client.error())}});
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // The trailing slashes are gone by now because complete appends paths that start with one: a
  // base ending in "/v1//" is kept as "/v1" and yields "/v1/messages".
  return Model(std::move(*client), std::string(base_url), std::move(model), std::move(token), vision,
               static_cast<Api>(api - 1));
}

Result<Model> Model::make(boost::asio::any_io_executor executor,
                          const zarnet::api::v1::ModelEndpoint& endpoint, zarnet_platform::Secret token) {
  return make(std::move(executor), endpoint.api(), endpoint.base_url(), endpoint.model(), endpoint.vision(),
              std::move(token));
}

namespace {

// The Answer text for an answer body of `size` bytes that the JSON reader refused.
std::string not_read(const zarnet_platform::Error& error, std::size_t size) {
  // Nesting that is too deep keeps the reader's own text, since such a body may well be JSON.
  // Other refusals give just the size, as in "not JSON (512 bytes)".
  if (error.kind == zarnet_platform::error::Kind::JsonDepth) return fmt::format("{} ({} bytes)", error.text(), size);
  return fmt::format("not JSON ({} bytes)", size);
}

// The compact text of `entries` without its brackets: what goes between two commas of
// the array they are part of.
std::string inner(const Json& entries) {
  // A null value counts as empty too, and must return here: its text "null" has no brackets, and
  // the cut below would leave "ul". An array [{"a":1},{"b":2}] becomes {"a":1},{"b":2}.
  if (entries.empty()) return {};
  std::string text = wire::compact(entries);
  return text.substr(1, text.size() - 2);
}

// The compact text of `frame` cut around the end of its array under `key`. The key
// and the array's text as written mark the place: the first such text is the body's
// own, since only scalars come before it in key order.
std::pair<std::string, std::string> cut(const Json& frame, std::string_view key) {
  std::string text = wire::compact(frame);
  const std::string lead = wire::compact(frame.at(std::string(key)));
  const auto at = text.find(fmt::format("\"{}\":{}", key, lead));
  if (at == std::string::npos) std::abort();  // the dialect's frame always has it
  // The 3 stands for the key's two quotes and the colon. For {"a":1,"t":[],"z":2} and key t, at is
  // 7 and lead is two long, so end is 7 + 1 + 3 + 2 - 1 = 12. The head is then {"a":1,"t":[ and
  // the tail ],"z":2}, with room for turns between them.
  const auto end = at + key.size() + 3 + lead.size() - 1;  // the array's closing bracket
  std::string tail = text.substr(end);
  text.resize(end);
  return {std::move(text), std::move(tail)};
}

// The dialects give Serialised::body one shape to work with: the key of the turns array, the
// entries of a turn and the frame around them. They hold no state.
struct AnthropicDialect {
  // True keeps the newest turn with content out of the settled text, because its JSON changes once
  // a later turn takes over the cache point.
  static constexpr bool marks_newest = true;
  static constexpr std::string_view key = anthropic::turns_key;
  static Json entries(const Turn& turn) { return anthropic::entries(turn); }
  static Json frame(std::string_view model, const Request& request) { return anthropic::frame(model, request); }
};
struct ResponsesDialect {
  static constexpr bool marks_newest = false;
  static constexpr std::string_view key = responses::turns_key;
  static Json entries(const Turn& turn) { return responses::entries(turn); }
  static Json frame(std::string_view model, const Request& request) { return responses::frame(model, request); }
};
struct ChatDialect {
  static constexpr bool marks_newest = false;
  static constexpr std::string_view key = chat::turns_key;
  static Json entries(const Turn& turn) { return chat::entries(turn); }
  static Json frame(std::string_view model, const Request& request) { return chat::frame(model, request); }
};

}  // namespace

// Each turn is serialised once, when it is new, and joined to the turns before it once
// it no longer carries the cache point; the frame is serialised again only when it
// changes. The bytes are those of the whole body made afresh.
template <class Dialect>
std::string Serialised::body(std::string_view model, const Request& request, const Dialect& dialect) {
  // Fewer turns than were already serialised means another conversation, so everything starts
  // afresh. Otherwise the turns already counted are taken as unchanged and are not compared:
  // callers may append turns between calls, but must not alter earlier ones.
  if (count_ > request.turns.size()) *this = Serialised{};
  std::optional<Json> last;  // the entries of the last new turn, kept for its cache point
  for (; count_ < request.turns.size(); ++count_) {
    Json entries = dialect.entries(request.turns[count_]);
    // Empty turns are pushed as well, so that positions in open_ keep matching turn indexes.
    open_.push_back(inner(entries));
    last = std::move(entries);
  }

  // The newest turn with anything in it carries the conversation's cache point; every
  // turn before it is settled.
  std::size_t newest = open_.size();
  // Without a cache point newest stays at open_.size(), so every turn is settled at once and open_
  // ends up empty.
  if constexpr (Dialect::marks_newest) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].empty()) continue;
      newest = i;
      break;
    }
  }
  for (std::size_t i = 0; i < newest; ++i) {
    if (open_[i].empty()) continue;
    if (!settled_.empty()) settled_ += ',';
    settled_ += open_[i];
  }
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(newest));
  // With five turns counted and two still open, the marked turn has index 3; the turn after it is
  // empty, or it would have been the newest itself.
  const std::size_t at = count_ - open_.size();  // the newest turn's index, if it is open
  if (!open_.empty() && marked_at_ != at) {
    // The kept entries fit only if the open turn is also the last one serialised in this call. If
    // empty turns follow it, its entries are made again. An unchanged index skips this step and
    // reuses marked_.
    Json entries = last && at + 1 == count_ ? std::move(*last) : dialect.entries(request.turns[at]);
    anthropic::mark_newest(entries);
    marked_ = inner(entries);
    marked_at_ = at;
  }

  // Turns are not part of this comparison, so a call that just adds turns reuses the head and
  // tail.
  if (!frame_ || frame_->model != model || frame_->max_tokens != request.max_tokens ||
      frame_->system != request.system || frame_->tools != request.tools) {
    const Json frame = dialect.frame(model, request);
    auto [head, tail] = cut(frame, dialect.key);
    frame_ = Frame{.model = std::string(model),
                   .system = request.system,
                   .tools = request.tools,
                   .max_tokens = request.max_tokens,
                   .head = std::move(head),
                   .tail = std::move(tail),
                   .own_entries = !frame.at(std::string(dialect.key)).empty()};
  }

  const bool marked = !open_.empty();
  std::string text;
  // The 2 leaves room for the two commas that may be added below.
  text.reserve(frame_->head.size() + settled_.size() + marked_.size() + frame_->tail.size() + 2);
  text += frame_->head;
  // Entries that the frame itself puts in the array need a comma before the first turn. With own
  // entry S, settled A and marked B the array reads S,A,B; without S it reads A,B.
  if (frame_->own_entries && (!settled_.empty() || marked)) text += ',';
  text += settled_;
  if (marked) {
    if (!settled_.empty()) text += ',';
    text += marked_;
  }
  text += frame_->tail;
  return text;
}

// A new Serialised makes the whole body from scratch. It lives in this coroutine's frame, so the
// reference passed on stays valid while the call is awaited.
boost::asio::awaitable<Result<Reply>> Model::complete(const Request& request) const {
  Serialised serialised;
  co_return co_await complete(request, serialised);
}

// Both arguments are references and must live until the awaited call ends. A Serialised must stay
// with models of one format: body notices a changed model name, system text, tool list or token
// limit, but not a changed dialect.
boost::asio::awaitable<Result<Reply>> Model::complete(const Request& request, Serialised& serialised) const {
  zarnet_platform::http::Request post;
  post.method = "POST";
  post.headers.push_back({"content-type", "application/json"});
  switch (api_) {
    case Api::messages:
      post.body = serialised.body(model_, request, AnthropicDialect{});
      post.url = base_ + "/messages";
      post.headers.push_back({"x-api-key", token_.expose()});
      post.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case Api::responses:
      post.body = serialised.body(model_, request, ResponsesDialect{});
      post.url = base_ + "/responses";
      post.headers.push_back({"authorization", "Bearer " + token_.expose()});
      break;
    case Api::chat:
      post.body = serialised.body(model_, request, ChatDialect{});
      post.url = base_ + "/chat/completions";
      post.headers.push_back({"authorization", "Bearer " + token_.expose()});
      break;
  }

  // The client refuses a header value with a byte outside tab and 32 to 126 before
  // anything is sent, and its error names the header, never the value.
  auto answer = co_await client_.request(std::move(post));
  if (!answer) co_return std::unexpected(ModelError{ModelError::Http{std::move(answer.error())}});

  auto parsed = zarnet_platform::json::parse(answer->body);
  // The body is read before the status is looked at, so an HTML page sent with status 502 ends as
  // an Answer error with its size, not as a Status error.
  if (!parsed) co_return wire::bad_answer(not_read(parsed.error(), answer->body.size()));
  const Json value = std::move(*parsed);
  if (answer->status >= 200 && answer->status <= 299) {
    switch (api_) {
      case Api::messages:
        co_return anthropic::parse(value);
      case Api::responses:
        co_return responses::parse(value);
      case Api::chat:
        co_return chat::parse(value);
    }
  }
  // One path serves all three formats; if it is missing or holds no string, the status is still
  // reported, with "no message".
  const Json* message = wire::find(value, "/error/message");
  co_return std::unexpected(ModelError{ModelError::Status{
      static_cast<std::uint16_t>(answer->status),
      message != nullptr && message->is_string() ? message->get<std::string>() : "no message"}});
}

// Text that is not JSON becomes an empty object, so the tool call goes on without arguments.
// Nesting that is too deep is an error instead. Valid JSON of another type passes unchanged: "[1]"
// yields an array, so callers cannot count on an object.
Result<Json> arguments(std::string_view text) {
  auto value = zarnet_platform::json::parse(text);
  if (value) return std::move(*value);
  if (value.error().kind == zarnet_platform::error::Kind::JsonDepth) {
    return wire::bad_answer(fmt::format("tool call arguments: {}", value.error().text()));
  }
  return Json::object();
}

namespace wire {

std::unexpected<ModelError> bad_answer(std::string text) {
  return std::unexpected(ModelError{ModelError::Answer{std::move(text)}});
}

// Stops at the largest value instead of wrapping: the maximum plus 1 stays the maximum, where
// plain addition would give 0.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t total = 0;
  return __builtin_add_overflow(a, b, &total) ? std::numeric_limits<std::uint64_t>::max() : total;
}

// Bytes that are not valid UTF-8 are written as the replacement character; the default handler
// would throw. inner and cut depend on this form having no spaces or line breaks.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An image/png whose bytes are "abc" ends in "base64,YWJj".
std::string data_url(const Image& image) {
  return fmt::format("data:{};base64,{}", image.media_type, zarnet_platform::base64::encode(image.bytes));
}

// Walks one token at a time and returns null where a step does not fit, so callers need no checks
// between steps. An empty pointer gives the root itself. The escapes ~0 and ~1 are not decoded, so
// keys containing a slash cannot be reached. The result points into root and must not outlive it.
const Json* find(const Json& root, std::string_view pointer) {
  const Json* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    // Without a further slash find returns npos, which min turns into the rest of the pointer.
    const auto end = std::min(pointer.find('/'), pointer.size());
    const std::string_view token = pointer.substr(0, end);
    pointer.remove_prefix(end);
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be a number within the array: "", "-1" and "1x" are refused, and "2"
      // needs at least three elements.
      if (token.empty() || ec != std::errc{} || p != token.data() + token.size() ||
          index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Missing, negative, fractional and text values all read as 0, so a caller cannot tell them from a
// real zero.
std::uint64_t count(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

const std::string* string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The stable partition keeps the order inside both groups: text, result A, image, result B becomes
// result A, result B, text, image. The pointers lead into the turn, which must outlive the vector.
std::vector<const Part*> results_first(const Turn& turn) {
  std::vector<const Part*> parts;
  parts.reserve(turn.parts.size());
  for (const auto& part : turn.parts) parts.push_back(&part);
  std::stable_partition(parts.begin(), parts.end(), [](const Part* p) {
    return std::holds_alternative<ToolResult>(*p);
  });
  return parts;
}

// The flag, not an empty joined, decides about the separator, so an empty first text still counts:
// "" and "b" give a blank line and then "b".
std::string joined_text(const std::vector<Part>& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<Text>(&part)) {
      if (!first) joined += "\n\n";
      joined += t->text;
      first = false;
    }
  }
  return joined;
}

}  // namespace wire

}  // namespace zarnet_agent::model
