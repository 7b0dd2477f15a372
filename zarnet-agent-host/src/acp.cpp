/*
 * Speaks JSON-RPC 2.0 with an agent process, one compact JSON message per line over the agent's
 * standard input and output. Two detached coroutines do the transport: one reads lines and routes
 * them to waiting callers or to the update and request queues, the other alone writes what a
 * single outgoing queue holds, so messages never mix on the pipe. A request registers under its id
 * before its message is queued, and the reader completes it when the answer with that id arrives.
 * When the agent's output ends, the requests still waiting fail as closed and both incoming queues
 * close.
 */
#include "zarnet_agent_host/acp.hpp"

#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/json.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

namespace zarnet_agent_host::acp {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
using Reply = std::expected<Json, Error>;

constexpr std::string_view log_target = "zarnet_agent_host::acp";
constexpr std::size_t buffer_size = 8192;
// The longest line read from the agent. No real message comes near it (a prompt's
// answer or an update is a few KiB); a longer line is skipped as not JSON, its bytes
// dropped as they come.
constexpr std::size_t max_line = std::size_t{16} << 20;
constexpr std::int64_t internal_error = -32603;

// The requests that wait for an answer, by the key of their id.
struct Pending {
  std::mutex mutex;
  std::map<std::string, async::OneshotSender<Answered>> waiting;
  std::uint64_t updates = 0;  // session/update notifications read so far
  bool ended = false;         // the agent's output ended: nothing will be answered

  // Hands the reply to the request waiting under the key, if one does. A send
  // never completes the receiver inline, so it may happen under the lock.
  void deliver(const std::string& key, Reply reply) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(key);
    // An answer that nobody waits for is ignored, a second answer to the same request included.
    if (it == waiting.end()) return;
    // One reader counts updates and delivers answers in the order of the lines, so the count says
    // how many updates came before this answer: after two updates and then the answer it is 2.
    it->second.send(Answered{std::move(reply), updates});
    waiting.erase(it);
  }

  // One more update goes to the queue.
  void count_update() {
    std::lock_guard lock(mutex);
    ++updates;
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex);
    waiting.erase(key);
  }

  // Marks the end and empties the map under one lock. A request has therefore either registered
  // and is failed here, or finds `ended` set when it tries to; otherwise a late one would wait for
  // ever.
  void end() {
    std::map<std::string, async::OneshotSender<Answered>> gone;
    std::uint64_t read = 0;
    {
      std::lock_guard lock(mutex);
      ended = true;
      gone.swap(waiting);
      read = updates;
    }
    for (auto& [key, sender] : gone) sender.send(Answered{std::unexpected(Error::closed()), read});
  }
};

// An answer's id as a key: a string apart from a number of the same digits.
std::string key_of(const Json& id) {
  if (id.is_string()) return "s:" + id.get<std::string>();
  // The number 7 dumps as `7`, the text std::to_string gave when the request registered; the
  // string "7" becomes `s:7` and matches no request of ours.
  return id.dump();
}

// Accepts any shape: whatever is missing or of the wrong type keeps its default, so the caller
// still gets a failure it can report.
Error rpc_error(const Json& error) {
  std::int64_t code = internal_error;
  std::string message = "unknown error";
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end()) {
      // Tested first because is_number_integer is true for unsigned values too. One above the
      // int64 maximum, such as 9223372036854775808, would turn negative in the cast, so it keeps
      // the default code.
      if (c->is_number_unsigned()) {
        if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          code = static_cast<std::int64_t>(c->get<std::uint64_t>());
        }
      } else if (c->is_number_integer()) {
        code = c->get<std::int64_t>();
      }
    }
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  }
  return Error::rpc(code, std::move(message));
}

// Sorts a message by its shape: a method with an id is a request from the agent, a method alone a
// notification, an id alone an answer. A method that is not a string counts as absent.
// Notifications other than `session/update` are dropped.
void route(const Json& message, Pending& pending, async::Queue<Json>& updates, async::Queue<Request>& requests) {
  if (!message.is_object()) return;
  const auto method = message.find("method");
  const bool has_method = method != message.end() && method->is_string();
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  if (has_method && has_id) {
    const auto params = message.find("params");
    requests.push(Request{method->get<std::string>(), *id, params != message.end() ? *params : Json()});
  } else if (has_method) {
    if (*method == "session/update") {
      const auto params = message.find("params");
      // Counted before it is queued, so whoever has popped an update never reads a count that
      // leaves it out.
      pending.count_update();
      updates.push(params != message.end() ? *params : Json());
    }
  } else if (has_id) {
    if (const auto error = message.find("error"); error != message.end()) {
      pending.deliver(key_of(*id), std::unexpected(rpc_error(*error)));
    } else {
      // An answer with neither `error` nor `result` still completes the request, with JSON null.
      const auto result = message.find("result");
      pending.deliver(key_of(*id), result != message.end() ? *result : Json());
    }
  }
}

// Handles one line; false when reading must end (a line that is not UTF-8).
bool take_line(const Line& whole, Pending& pending, async::Queue<Json>& updates, async::Queue<Request>& requests) {
  if (whole.too_long) {
    zarnet_platform::log::warn(log_target, "the ACP harness sent a line that is not JSON");
    return true;
  }
  std::string_view line = whole.text;
  // Stricter than for a line that is not JSON, which is only skipped: false ends the reading, and
  // with it every request still waiting.
  if (!zarnet_platform::utf8::valid(line)) return false;
  line = zarnet_platform::utf8::trim(line);
  if (line.empty()) return true;
  auto message = zarnet_platform::json::parse(line);
  if (!message) {
    zarnet_platform::log::warn(log_target, "the ACP harness sent a line that is not JSON");
    return true;
  }
  route(*message, pending, updates, requests);
  return true;
}

asio::awaitable<void> read_lines(asio::posix::stream_descriptor output, std::shared_ptr<Pending> pending,
                                 async::Queue<Json> updates, async::Queue<Request> requests) {
  LineBuffer lines;
  char chunk[buffer_size];
  bool ok = true;
  while (ok) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await output.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    lines.add(std::string_view(chunk, n));
    // One read may complete several lines or none; all whole lines are taken before the next read.
    while (ok) {
      auto line = lines.next(max_line);
      if (!line) break;
      ok = take_line(*line, *pending, updates, requests);
    }
    // The end of the output arrives as an error too. A last line without "\n" is then still
    // handled as a message, unless reading stopped on invalid UTF-8.
    if (!ec) continue;
    if (ok) {
      if (auto line = lines.last(max_line)) take_line(*line, *pending, updates, requests);
    }
    break;
  }
  // Comes before the queues close, so a consumer woken by a closed queue finds `ended` set and its
  // next request fails at once.
  pending->end();
  updates.close();
  requests.close();
}

asio::awaitable<void> write_lines(asio::posix::stream_descriptor input, async::Queue<Json> out) {
  while (auto message = co_await out.pop()) {
    std::string line;
    try {
      line = line_of(*message);
    } catch (const nlohmann::json::exception&) {
      continue;  // not writable as JSON (a string that is not UTF-8)
    }
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Later sends fail at once; the agent's input closes with this frame.
  out.close();
}

}  // namespace

struct Client::Shared {
  std::atomic<std::uint64_t> ids{0};
  async::Queue<Json> out;
  std::shared_ptr<Pending> pending;

  // Runs when the last owner lets go; closing the queue lets write_lines finish, and its frame
  // then closes the agent's input. The two coroutines hold only the queues and Pending, since a
  // reference to Shared from them would keep this from running.
  ~Shared() { out.close(); }
};

std::string line_of(const Json& message) {
  // A dump escapes line breaks inside strings, so the "\n" added below is the only one and one
  // message stays one line. The strict handler throws on a string that is not UTF-8, which
  // write_lines catches.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::strict);
  line += '\n';
  return line;
}

asio::awaitable<std::expected<Json, Error>> Client::request(std::string method, Json params) const {
  auto answered = co_await request_counted(std::move(method), std::move(params));
  co_return std::move(answered.reply);
}

asio::awaitable<Answered> Client::request_counted(std::string method, Json params) const {
  const std::uint64_t id = ++shared_->ids;
  const std::string key = std::to_string(id);
  auto [sender, receiver] = async::make_oneshot<Answered>();
  {
    // The early return reads `updates` directly, because updates_read() would lock this same
    // non-recursive mutex again.
    std::lock_guard lock(shared_->pending->mutex);
    // Nothing could answer it any more.
    if (shared_->pending->ended) co_return Answered{std::unexpected(Error::closed()), shared_->pending->updates};
    shared_->pending->waiting.emplace(key, std::move(sender));
  }
  Json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  // The push fails once the writer has closed the queue. The entry must go, as no answer can come
  // for a message that was never sent.
  if (!shared_->out.push(std::move(message))) {
    shared_->pending->forget(key);
    co_return Answered{std::unexpected(Error::closed()), updates_read()};
  }
  auto answered = co_await receiver.receive();
  if (!answered) co_return Answered{std::unexpected(Error::closed()), updates_read()};
  co_return std::move(*answered);
}

std::uint64_t Client::updates_read() const {
  std::lock_guard lock(shared_->pending->mutex);
  return shared_->pending->updates;
}

// Gives no sign of failure: after the queue has closed the message is lost silently, and the same
// holds for both kinds of response below.
void Client::notify(std::string method, Json params) const {
  shared_->out.push(Json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

// The id goes back exactly as the agent sent it, string or number, so that the agent can match it.
void Client::respond(const Json& id, Json result) const {
  shared_->out.push(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void Client::respond_error(const Json& id, std::int64_t code, std::string message) const {
  shared_->out.push(Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

Connected connect(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output) {
  auto shared = std::make_shared<Client::Shared>();
  shared->pending = std::make_shared<Pending>();
  async::Queue<Json> updates;
  async::Queue<Request> requests;
  auto executor = input.get_executor();
  asio::co_spawn(executor, write_lines(std::move(input), shared->out), asio::detached);
  asio::co_spawn(output.get_executor(), read_lines(std::move(output), shared->pending, updates, requests),
                 asio::detached);
  return Connected{Client(std::move(shared)), std::move(updates), std::move(requests)};
}

std::expected<Spawned, Error> spawn(asio::any_io_executor executor, std::string program, std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env) {
  zarnet_platform::process::Command command(std::move(program), std::move(args));
  command.env = std::move(env);
  command.in = zarnet_platform::process::Stdio::Pipe;
  command.out = zarnet_platform::process::Stdio::Pipe;
  command.err = zarnet_platform::process::Stdio::Inherit;
  auto child = zarnet_platform::process::spawn(std::move(executor), command);
  if (!child) return std::unexpected(Error::io(child.error().message()));
  if (!child->input()) return std::unexpected(Error::io("the ACP harness has no input"));
  if (!child->output()) return std::unexpected(Error::io("the ACP harness has no output"));
  auto input = std::move(*child->input());
  auto output = std::move(*child->output());
  // The moved-from descriptors are dropped from the child, so the pipe ends belong to the two
  // coroutines alone: the agent's input closes when the writer ends, even while the caller keeps
  // the child.
  child->input().reset();
  child->output().reset();
  auto connected = connect(std::move(input), std::move(output));
  return Spawned{std::move(*child), std::move(connected.client), std::move(connected.updates),
                 std::move(connected.requests)};
}

}  // namespace zarnet_agent_host::acp
