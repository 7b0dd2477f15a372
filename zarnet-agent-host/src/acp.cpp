#include "zarnet_agent_host/acp.hpp"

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
constexpr std::int64_t internal_error = -32603;

// The requests that wait for an answer, by the key of their id.
struct Pending {
  std::mutex mutex;
  std::map<std::string, async::OneshotSender<Reply>> waiting;
  bool ended = false;  // the agent's output ended: nothing will be answered

  // Hands the reply to the request waiting under the key, if one does. A send
  // never completes the receiver inline, so it may happen under the lock.
  void deliver(const std::string& key, Reply reply) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(key);
    if (it == waiting.end()) return;
    it->second.send(std::move(reply));
    waiting.erase(it);
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex);
    waiting.erase(key);
  }

  void end() {
    std::map<std::string, async::OneshotSender<Reply>> gone;
    {
      std::lock_guard lock(mutex);
      ended = true;
      gone.swap(waiting);
    }
    for (auto& [key, sender] : gone) sender.send(std::unexpected(Error::closed()));
  }
};

// An answer's id as a key: a string apart from a number of the same digits.
std::string key_of(const Json& id) {
  if (id.is_string()) return "s:" + id.get<std::string>();
  return id.dump();
}

Error rpc_error(const Json& error) {
  std::int64_t code = internal_error;
  std::string message = "unknown error";
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end()) {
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
      updates.push(params != message.end() ? *params : Json());
    }
  } else if (has_id) {
    if (const auto error = message.find("error"); error != message.end()) {
      pending.deliver(key_of(*id), std::unexpected(rpc_error(*error)));
    } else {
      const auto result = message.find("result");
      pending.deliver(key_of(*id), result != message.end() ? *result : Json());
    }
  }
}

// Handles one line; false when reading must end (a line that is not UTF-8).
bool take_line(std::string_view line, Pending& pending, async::Queue<Json>& updates, async::Queue<Request>& requests) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!zarnet_platform::utf8::valid(line)) return false;
  line = zarnet_platform::utf8::trim(line);
  if (line.empty()) return true;
  auto message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    zarnet_platform::log::warn(log_target, "the ACP harness sent a line that is not JSON");
    return true;
  }
  route(message, pending, updates, requests);
  return true;
}

asio::awaitable<void> read_lines(asio::posix::stream_descriptor output, std::shared_ptr<Pending> pending,
                                 async::Queue<Json> updates, async::Queue<Request> requests) {
  std::string buffer;
  std::size_t scanned = 0;
  char chunk[buffer_size];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await output.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    bool ok = true;
    if (n > 0) {
      buffer.append(chunk, n);
      std::size_t start = 0;
      for (auto end = buffer.find('\n', scanned); end != std::string::npos; end = buffer.find('\n', start)) {
        ok = take_line(std::string_view(buffer).substr(start, end - start), *pending, updates, requests);
        start = end + 1;
        if (!ok) break;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
    }
    if (ok && ec && !buffer.empty()) ok = take_line(buffer, *pending, updates, requests);
    if (!ok || ec) break;
  }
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

  ~Shared() { out.close(); }
};

std::string line_of(const Json& message) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::strict);
  line += '\n';
  return line;
}

asio::awaitable<std::expected<Json, Error>> Client::request(std::string method, Json params) const {
  const std::uint64_t id = ++shared_->ids;
  const std::string key = std::to_string(id);
  auto [sender, receiver] = async::make_oneshot<Reply>();
  {
    std::lock_guard lock(shared_->pending->mutex);
    // Nothing could answer it any more.
    if (shared_->pending->ended) co_return std::unexpected(Error::closed());
    shared_->pending->waiting.emplace(key, std::move(sender));
  }
  Json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (!shared_->out.push(std::move(message))) {
    shared_->pending->forget(key);
    co_return std::unexpected(Error::closed());
  }
  auto reply = co_await receiver.receive();
  if (!reply) co_return std::unexpected(Error::closed());
  co_return std::move(*reply);
}

void Client::notify(std::string method, Json params) const {
  shared_->out.push(Json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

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
  child->input().reset();
  child->output().reset();
  auto connected = connect(std::move(input), std::move(output));
  return Spawned{std::move(*child), std::move(connected.client), std::move(connected.updates),
                 std::move(connected.requests)};
}

}  // namespace zarnet_agent_host::acp
