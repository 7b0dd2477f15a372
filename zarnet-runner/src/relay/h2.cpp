// HTTP/2 with prior knowledge on the relay's plain listener, on nghttp2. One connection
// is one object on one strand: its reader feeds nghttp2, its writer sends what nghttp2
// has queued, and each request runs as a task of its own that hands its answer back.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "relay/serve.hpp"

namespace zarnet_runner::relay::serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves one HTTP/2 connection by passing bytes between a socket and an nghttp2 session. run feeds
// what it reads to the session, whose callbacks build a Stream per request; the frame that ends a
// request makes dispatch move it into a task that awaits route. The task comes back through
// answer, which queues a response, and writer drains the queue to the socket. The coroutines share
// the session, the stream table and closed_ without locks, so they must stay on one strand. Each
// holds a shared pointer to the connection, and close() makes them all finish.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto idle_time_limit = 120s;
constexpr std::uint32_t max_streams = 100;
// Flow control windows in bytes: 1 MiB per stream and 16 MiB for the connection. Sixteen streams
// with full windows use up the connection's share, even though a hundred may be open.
constexpr std::int32_t stream_window = 1 << 20;
constexpr std::int32_t connection_window = 16 << 20;
// What the writer gathers from nghttp2 before one socket write.
constexpr std::size_t write_batch = 64 * 1024;

// One request and its response, from the request's header frame until nghttp2 closes the stream.
// It is held through a unique_ptr because nghttp2 keeps its raw address while sending the answer,
// and that address must survive a rehash of the table.
struct Stream {
  std::string method;
  std::string target;
  CallHeaders headers;
  std::string body;
  std::optional<std::size_t> announced;  // the content-length, when one was sent
  // Counts the DATA bytes seen, checked against max_body_bytes before a chunk is added to the
  // body.
  std::size_t received = 0;
  Hold hold;  // what the body holds while it arrives
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<ModelCall> call;
  // Once set, further DATA is dropped, and dispatch answers with body_too_large instead of routing
  // the request.
  bool too_large = false;
  // Set when a response is submitted, so that a stream gets at most one: a refused request whose
  // body still ends later is not dispatched.
  bool answered = false;
  bool head = false;  // a HEAD request: the answer's head alone
  // The answer being sent, and how much of its body nghttp2 has taken.
  Answer answer;
  std::size_t sent = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(Shared shared, tcp::socket socket)
      : shared_(std::move(shared)), socket_(std::move(socket)), wake_(socket_.get_executor()),
        idle_(socket_.get_executor()) {}

  ~Connection() {
    // The session is freed here and not in close(), because a coroutine may still be suspended and
    // resume after closing. By now none is left to use it.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // `received` holds bytes already taken from the socket, so they are fed before the first read;
  // otherwise the session would miss the start of the connection. The read loop ends on a socket
  // error, on input nghttp2 rejects, or when another coroutine closes the socket.
  asio::awaitable<void> run(std::string received) {
    if (!open_session()) co_return;
    auto self = shared_from_this();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [self]() { return self->writer(); }, asio::detached);
    asio::co_spawn(executor, [self]() { return self->watch_idle(); }, asio::detached);
    last_read_ = std::chrono::steady_clock::now();
    if (!feed(received)) co_return close();
    std::array<char, 16384> buffer;
    while (!closed_) {
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (error) break;
      last_read_ = std::chrono::steady_clock::now();
      if (!feed(std::string_view(buffer.data(), n))) break;
    }
    close();
  }

private:
  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    // The session keeps its own copy of the callbacks, so this object is freed whether or not the
    // session was made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    // The SETTINGS value above governs stream windows only; the connection's window, stream 0, has
    // to be raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
    return true;
  }

  // The nghttp2 callbacks run inside this call, so requests may be dispatched or refused before it
  // returns. The writer is woken afterwards because reading can also queue frames of nghttp2's
  // own, such as acknowledgements and window updates. A negative result means the session cannot
  // go on.
  bool feed(std::string_view bytes) {
    const auto taken = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    wake();
    return taken >= 0;
  }

  // Cancelling ends the writer's wait. If the writer is busy with a socket write instead, nothing
  // is lost, because it asks nghttp2 for more after each write.
  void wake() { wake_.cancel(); }

  void close() {
    // The reader, the writer and a failed send can all end up here, so only the first call acts.
    // Closing the socket ends a pending read or write, and cancelling the timers ends the two
    // waits.
    if (closed_) return;
    closed_ = true;
    // Nothing is sent any more: the bodies still arriving are given back now, not when
    // the calls under way end.
    streams_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    idle_.cancel();
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    std::string batch;
    while (!closed_) {
      batch.clear();
      // The limit is checked before each chunk, so a batch can run past it by part of the last
      // one. Chunks are copied because nghttp2's pointer holds only until the next send call, and
      // the batch must outlive the asynchronous write.
      while (batch.size() < write_batch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          co_return;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!batch.empty()) {
        auto [error, written] = co_await asio::async_write(socket_, asio::buffer(batch), use_tuple);
        if (error) break;
        continue;
      }
      // Reached only when nothing is left to send. Once nghttp2 wants neither to read nor to
      // write, as after a GOAWAY with no streams left, the connection is finished.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
      // With no expiry that can be reached, only a cancel ends this wait. Nothing else runs on the
      // strand between the empty send above and the wait, so no wake falls in between.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
    close();
  }

  // A connection without open streams that sends nothing for a while is closed.
  asio::awaitable<void> watch_idle() {
    auto self = shared_from_this();
    while (!closed_) {
      // Checks come one limit apart, so closing can take almost twice the limit: with the last
      // read at 10 s, the check at 120 s finds 110 s of quiet and the one at 240 s closes.
      idle_.expires_after(idle_time_limit);
      co_await idle_.async_wait(use_tuple);
      if (closed_) break;
      const auto now = std::chrono::steady_clock::now();
      // A body must arrive within the limit, as on HTTP/1.1: one that stalls gives
      // back what it holds.
      for (auto& [id, stream] : streams_) {
        // Measured from the start of the request, not from its latest chunk, so a body that
        // trickles in is cut off too.
        if (stream->hold.bytes() == 0 || now - stream->started < idle_time_limit) continue;
        stream->hold.release();
        std::string().swap(stream->body);
        stream->too_large = true;
        // This only queues the reset. The stream leaves the table when the frame is sent and
        // on_stream_close runs, so the loop's iterators stay valid.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        wake();
      }
      const bool quiet = now - last_read_ >= idle_time_limit;
      if (quiet && streams_.empty()) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        wake();
        // The writer sends the GOAWAY, finds the session finished and closes the connection, which
        // ends the reader as well.
        break;
      }
    }
  }

  Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Takes an id and not a pointer, because the stream may have been closed while its request was
  // being routed.
  void answer(std::int32_t id, Answer answer) {
    Stream* stream = find(id);
    if (stream == nullptr || stream->answered || closed_) {
      // Nobody takes it, but the model counted it.
      if (answer.metering) meter(shared_, *answer.metering, answer.body);
      return;
    }
    stream->answered = true;
    stream->answer = std::move(answer);
    stream->sent = 0;
    const auto length = std::to_string(stream->answer.body.size());
    const auto status = std::to_string(stream->answer.status);
    // These entries only point at their text. nghttp2 copies names and values when the response is
    // submitted, so the local strings need to last just until then.
    auto header = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> headers{
        header(":status", status),
        header("content-type", stream->answer.content_type),
        header("content-length", length),
    };
    if (!stream->answer.allow.empty()) headers.push_back(header("allow", stream->answer.allow));
    nghttp2_data_provider body{};
    body.source.ptr = stream;
    body.read_callback = &Connection::read_body;
    // Without a body provider the stream ends with the headers, so a HEAD answer still reports the
    // content-length of the body it leaves out.
    nghttp2_submit_response(session_, id, headers.data(), headers.size(), stream->head ? nullptr : &body);
    wake();
    // On its way: the usage is read from the body that nghttp2 sends from.
    if (stream->answer.metering) meter(shared_, *stream->answer.metering, stream->answer.body);
  }

  void dispatch(std::int32_t id) {
    Stream* stream = find(id);
    if (stream == nullptr || stream->answered) return;
    if (stream->too_large) return answer(id, body_too_large());
    // Must be read before the method is moved out below, since answer needs it later.
    stream->head = stream->method == "HEAD";
    Incoming incoming{
        .method = std::move(stream->method),
        .target = std::move(stream->target),
        .headers = std::move(stream->headers),
        .body = std::move(stream->body),
        .call = std::move(stream->call),
        .hold = std::move(stream->hold),
    };
    auto self = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(),
        [self, id, incoming = std::move(incoming)]() mutable -> asio::awaitable<void> {
          Answer answer = co_await route(self->shared_, std::move(incoming));
          self->answer(id, std::move(answer));
        },
        asio::detached);
  }

  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    of(user_data).streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                       std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    // Trailers are no part of the request the relay reads.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = of(user_data).find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
    const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
    // When a credential or version header is repeated, the first value counts.
    const auto keep_first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::string(value);
    };
    // nghttp2 has checked that names are lower case.
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->target = value;
    } else if (name == "x-api-key") {
      keep_first(stream->headers.x_api_key);
    } else if (name == "authorization") {
      keep_first(stream->headers.authorization);
    } else if (name == "anthropic-version") {
      keep_first(stream->headers.anthropic_version);
    } else if (name == "content-length") {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error != std::errc{} || length > max_body_bytes) {
        // Only marked here, because the header block is still being read; on_frame answers once it
        // is complete.
        stream->too_large = true;
      } else {
        stream->announced = static_cast<std::size_t>(length);
      }
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user_data) {
    auto& connection = of(user_data);
    Stream* stream = connection.find(id);
    // Chunks for a refused or vanished stream are dropped, yet 0 is returned so that the
    // connection and its other streams carry on.
    if (stream == nullptr || stream->too_large || stream->answered) return 0;
    stream->received += length;
    if (stream->received > max_body_bytes) {
      stream->too_large = true;
      stream->hold.release();
      std::string().swap(stream->body);
      return 0;
    }
    const auto over = stream->hold.append(stream->body, std::string_view(reinterpret_cast<const char*>(data), length));
    // A body without a content-length reserves nothing up front, so it meets the bounds here,
    // chunk by chunk.
    if (over != Over::none) connection.refuse(id, *stream, over);
    return 0;
  }

  // A body over a bound: what it holds is given back, the rest of it dropped.
  void refuse(std::int32_t id, Stream& stream, Over over) {
    stream.hold.release();
    std::string().swap(stream.body);
    answer(id, held_too_much(over));
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = of(user_data);
    const auto id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream* stream = connection.find(id);
      // An announced length over the limit is refused before the body arrives, and so
      // is one over what the bounds leave.
      if (stream != nullptr && stream->too_large) {
        connection.answer(id, body_too_large());
      } else if (stream != nullptr) {
        // The target is matched as soon as the headers are complete, because the hold depends on
        // the call and must exist before any DATA is appended.
        stream->call = match(stream->target);
        stream->hold = Hold::of(connection.shared_, stream->method, stream->call, connection.held_);
        const auto over = stream->hold.reserve(stream->body, stream->announced.value_or(0));
        if (over != Over::none) connection.refuse(id, *stream, over);
      }
    }
    // A request without a body ends on its HEADERS frame, so this has to follow the setup above:
    // the same frame then prepares and dispatches it.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      connection.dispatch(id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    // Destroys the stream and any answer still in it; a routing task that finishes later finds no
    // stream, and answer then only meters the result.
    of(user_data).streams_.erase(id);
    return 0;
  }

  // Called repeatedly as frames and windows allow. A 40000-byte body taken in 16384-byte pieces
  // goes out as 16384, 16384 and 7232, the last one flagged as the end. An empty body sets the
  // flag on the first call with 0 bytes.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const auto n = std::min(length, stream.answer.body.size() - stream.sent);
    std::memcpy(buffer, stream.answer.body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.answer.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Shared shared_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  asio::steady_timer idle_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::chrono::steady_clock::time_point last_read_;
  // The bodies of this connection's streams, against `connection_held_max`.
  std::shared_ptr<Held> held_ = std::make_shared<Held>(connection_held_max);
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_h2(Shared shared, tcp::socket socket, std::string received) {
  // Shared ownership is required: run calls shared_from_this, and tasks it started may outlast it.
  auto connection = std::make_shared<Connection>(std::move(shared), std::move(socket));
  co_await connection->run(std::move(received));
}

}  // namespace zarnet_runner::relay::serve
