#include "zarnet_platform/http.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/loops.hpp"
#include "zarnet_platform/url.hpp"
#include "http_plain.hpp"

namespace zarnet_platform::http {

namespace asio = boost::asio;
using error::Kind;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Tab and printable ASCII: no line breaks, so no header can be smuggled in.
bool header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::once_flag curl_ready;

Error fail(Kind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }

// curl's own words for a failed transfer: they name hosts and ports, never the
// path or query of the URL, nor credentials.
Error error_of(CURLcode code, const char* errbuf) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  Kind kind = Kind::Transfer;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: kind = Kind::Protocol; break;
    case CURLE_URL_MALFORMAT: kind = Kind::InvalidUrl; break;
    case CURLE_COULDNT_RESOLVE_HOST: kind = Kind::Resolve; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: kind = Kind::Proxy; break;
    case CURLE_COULDNT_CONNECT: kind = Kind::Connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = Kind::Timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: kind = Kind::Tls; break;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND: kind = Kind::Send; break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING: kind = Kind::Receive; break;
    case CURLE_TOO_MANY_REDIRECTS: kind = Kind::Redirects; break;
    default: break;
  }
  return fail(kind, std::move(detail));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Trust trust_from_environment() {
  Trust trust{.ca_file = env("CURL_CA_BUNDLE"), .ca_dir = env("SSL_CERT_DIR")};
  if (trust.ca_file.empty()) trust.ca_file = env("SSL_CERT_FILE");
  return trust;
}

std::optional<std::string_view> find(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(unsigned status) {
  const auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// ---------------------------------------------------------------------------------
// The client: one multi handle per lane. A lane runs on one thread: its loop's own
// when the loop is one thread (async::Loops), else a strand of the caller's executor.

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Socket {
    asio::posix::stream_descriptor descriptor;
    std::uint64_t serial;
    bool owned;  // opened through our open-socket callback, closed through ours
    int wanted = 0;
    bool reading = false;
    bool writing = false;

    Socket(const asio::any_io_executor& strand, int fd, std::uint64_t serial, bool owned)
        : descriptor(strand), serial(serial), owned(owned) {
      boost::system::error_code ec;
      descriptor.assign(fd, ec);
    }
    // curl closes the sockets; the descriptor only watches them.
    ~Socket() { descriptor.release(); }
  };

  // `one_thread`: the executor's context is run by one thread only, so the lane needs
  // no strand of its own.
  Impl(asio::any_io_executor executor, Settings s, bool one_thread)
      : settings(std::move(s)),
        context(async::context_of(executor)),
        one_thread(one_thread),
        strand(one_thread ? executor : asio::any_io_executor(asio::make_strand(executor))),
        timer(strand) {}

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    sockets.clear();
  }

  Settings settings;
  const asio::execution_context* context;  // of the loop it runs on
  const bool one_thread;
  // Where everything of the lane runs, one handler at a time.
  asio::any_io_executor strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  Trust trust;
  std::string protocols;
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets;
  std::uint64_t next_serial = 0;
  std::unordered_map<CURL*, std::shared_ptr<Stream::Transfer>> active;
  std::atomic<std::size_t> in_multi{0};
  // curl's deadline, and the wait that stands for it (its end, its number).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point armed_for;
  std::uint64_t timer_serial = 0;
  // Easy handles of finished transfers, reset and used again: setting one up
  // afresh costs more than the rest of a loopback request. Any thread.
  std::mutex easy_mutex;
  std::vector<CURL*> idle_easy;
  static constexpr std::size_t idle_easy_max = 64;
  // The lane's own HTTP/1.1 connections, for the calls curl is not needed for.
  std::shared_ptr<plain::Pool> plain;

  CURL* take_easy() {
    {
      std::lock_guard lock(easy_mutex);
      if (!idle_easy.empty()) {
        CURL* e = idle_easy.back();
        idle_easy.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  // The handle is out of the multi handle by now; its connection stays in the pool.
  void give_back_easy(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(easy_mutex);
      if (idle_easy.size() < idle_easy_max) {
        idle_easy.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // Everything below runs on the strand.

  // Whether a caller on `caller` may act on the lane at once instead of through a
  // post: it is then on the lane's only thread, between two of its handlers.
  bool runs_on(const asio::any_io_executor& caller) const { return one_thread && async::context_of(caller) == context; }

  Socket& socket_for(curl_socket_t fd, bool owned) {
    auto& slot = sockets[fd];
    if (!slot) slot = std::make_unique<Socket>(strand, fd, ++next_serial, owned);
    return *slot;
  }

  void arm(Socket& s, curl_socket_t fd) {
    if (!s.descriptor.is_open()) return;  // could not be watched; curl's time-outs still run
    const auto watch = [&](bool& pending, asio::posix::stream_descriptor::wait_type type, int flag) {
      if (pending) return;
      pending = true;
      s.descriptor.async_wait(type, asio::bind_executor(strand, [weak = weak_from_this(), fd, serial = s.serial,
                                                                  flag](boost::system::error_code ec) {
                                if (auto self = weak.lock()) self->on_ready(fd, serial, flag, ec);
                              }));
    };
    if (s.wanted & CURL_POLL_IN) watch(s.reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
    if (s.wanted & CURL_POLL_OUT) watch(s.writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }

  void on_ready(curl_socket_t fd, std::uint64_t serial, int flag, boost::system::error_code ec) {
    auto it = sockets.find(fd);
    if (it == sockets.end() || it->second->serial != serial) return;
    Socket& s = *it->second;
    (flag == CURL_CSELECT_IN ? s.reading : s.writing) = false;
    // Cancelled when curl stopped watching: watch again only if it wants that now.
    const bool wanted = s.wanted & (flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT);
    if (ec != asio::error::operation_aborted && wanted) {
      int running = 0;
      // A failed wait is curl's to find out about; it is not waited for again.
      curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : flag, &running);
      collect();
      if (ec) return;
    }
    it = sockets.find(fd);
    if (it != sockets.end() && it->second->serial == serial) arm(*it->second, fd);
  }

  void on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
  }

  void collect();
  void start(const std::shared_ptr<Stream::Transfer>& t);
  void remove(Stream::Transfer& t);

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it == self->sockets.end()) return 0;
      it->second->wanted = 0;
      // A socket curl opened itself (a resolver's) may already be closed: stop
      // watching it now, before its number is handed out again.
      if (!it->second->owned) {
        self->sockets.erase(it);
        return 0;
      }
      // An idle connection waits for nothing: no pending wait may keep the
      // io_context running for it.
      boost::system::error_code ignored;
      it->second->descriptor.cancel(ignored);
      return 0;
    }
    // curl's own sockets are watched afresh each time: the number may belong to a
    // new socket by now, and the descriptor must not keep the old registration.
    if (auto it = self->sockets.find(fd); it != self->sockets.end() && !it->second->owned) self->sockets.erase(it);
    Socket& s = self->socket_for(fd, false);
    s.wanted = what;
    self->arm(s, fd);
    return 0;
  }

  // curl reports its deadline after nearly every action, mostly unchanged or
  // later than before. Re-arming cancels the pending wait, and each cancellation
  // is one more trip through the strand, so a wait that ends no later than curl's
  // deadline is kept: when it ends early, it only waits again for the rest.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->deadline.reset();
      if (self->timer_armed) self->disarm();
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto when = now + std::chrono::milliseconds(timeout_ms);
    self->deadline = when;
    // curl counts whole milliseconds from its own clock reading.
    const auto slack = std::chrono::milliseconds(timeout_ms > 0 ? 1 : 0);
    if (self->timer_armed && self->armed_for <= when + slack) return 0;
    if (self->timer_armed) self->disarm();
    if (timeout_ms == 0) {
      // Due now: no trip through the timer queue.
      self->timer_armed = true;
      self->armed_for = now;
      asio::post(self->strand, [weak = self->weak_from_this(), serial = self->timer_serial] {
        if (auto s = weak.lock()) s->on_timer_ended(serial);
      });
      return 0;
    }
    self->arm_timer(when);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point when) {
    timer_armed = true;
    armed_for = when;
    timer.expires_at(when);
    timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this(), serial = timer_serial](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->on_timer_ended(serial);
    }));
  }

  // A wait that was overtaken must neither keep the io_context running nor fire.
  void disarm() {
    timer_armed = false;
    ++timer_serial;
    timer.cancel();
  }

  void on_timer_ended(std::uint64_t serial) {
    if (serial != timer_serial) return;
    timer_armed = false;
    ++timer_serial;
    if (!deadline) return;
    if (std::chrono::steady_clock::now() < *deadline) {
      arm_timer(*deadline);
      return;
    }
    deadline.reset();
    on_timeout();
  }

  static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A stale entry under the same number belongs to a socket that is closed.
    self->sockets.erase(fd);
    self->socket_for(fd, true);
    return fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    self->sockets.erase(fd);
    return ::close(fd);
  }
};

// ---------------------------------------------------------------------------------
// One transfer: its easy handle, what it sends and what it has received.

struct Stream::Transfer : std::enable_shared_from_this<Stream::Transfer> {
  using Whole = void(std::expected<Response, Error>);
  using Piece = void(std::expected<std::string, Error>);

  // Streamed bodies are paused once this much waits unread.
  static constexpr std::size_t high_water = 1 << 20;
  // A body of announced length is gathered in a string made for it, up to this much;
  // a larger one grows as it comes.
  static constexpr std::size_t reserved_max = 64u << 20;
  // Room past the end of a gathered body, for readers that load whole blocks.
  static constexpr std::size_t reserved_slack = 64;

  explicit Transfer(std::shared_ptr<Client::Impl> client) : client(std::move(client)) {}
  ~Transfer() {
    if (easy) client->give_back_easy(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }

  std::shared_ptr<Client::Impl> client;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<std::size_t> limit;
  bool streaming = false;
  bool head_only = false;  // a HEAD request: a Content-Length announces no body

  // On the strand from here on.
  bool in_multi = false;
  bool abandoned = false;
  bool limited = false;
  bool in_body = false;
  bool head_done = false;
  Response response;
  // Streaming: what waits to be read, whether curl is paused, how the transfer ended.
  std::string pending;
  bool paused = false;
  bool gathering = false;  // the reader waits for the whole rest, in `pending`
  std::optional<std::expected<void, Error>> ended;

  std::optional<async::detail::Parked<Whole>> whole;
  std::optional<async::detail::Parked<Whole>> head;
  std::optional<async::detail::Parked<Piece>> piece;

  // From a cancellation slot, on any thread.
  void cancel(std::uint64_t) {
    asio::post(client->strand, [self = shared_from_this()] { self->abandon(); });
  }

  void abandon() {
    abandoned = true;
    if (in_multi) client->remove(*this);
    const Error cancelled = fail(Kind::Cancelled);
    if (!ended) ended = std::unexpected(cancelled);
    deliver(std::unexpected(cancelled));
  }

  void fill_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) response.status = static_cast<unsigned>(code);
    response.reason = std::string(reason_phrase(response.status));
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
  }

  // Hands the head to `open` once it is known.
  void head_ready() {
    if (head_done) return;
    head_done = true;
    fill_head();
    reserve_body();
    if (head) {
      auto h = std::move(*head);
      head.reset();
      // A stream reads no more of its head: the head goes over whole.
      h.complete(std::expected<Response, Error>(std::move(response)));
    }
  }

  // Completes whoever waits with the state of the transfer; `failure` is how it
  // ended when it did not end well.
  void deliver(std::optional<std::expected<void, Error>> failure = std::nullopt) {
    const auto error_now = [&]() -> std::optional<Error> {
      if (failure && !*failure) return failure->error();
      if (ended && !*ended) return ended->error();
      return std::nullopt;
    }();
    if (whole && ended) {
      auto h = std::move(*whole);
      whole.reset();
      if (*ended) {
        fill_head();
        response.truncated = limited;
        h.complete(std::expected<Response, Error>(std::move(response)));
      } else {
        h.complete(std::expected<Response, Error>(std::unexpected(ended->error())));
      }
    }
    if (head && (error_now || ended)) {
      if (error_now) {
        auto h = std::move(*head);
        head.reset();
        h.complete(std::expected<Response, Error>(std::unexpected(*error_now)));
      } else {
        head_ready();
      }
    }
    if (piece && (ended || (!gathering && !pending.empty()))) {
      auto h = std::move(*piece);
      piece.reset();
      if (gathering && ended && !*ended) {
        h.complete(std::expected<std::string, Error>(std::unexpected(ended->error())));
      } else if (!pending.empty()) {
        std::string out;
        out.swap(pending);
        resume();
        h.complete(std::expected<std::string, Error>(std::move(out)));
      } else if (*ended) {
        h.complete(std::expected<std::string, Error>(std::string()));
      } else {
        h.complete(std::expected<std::string, Error>(std::unexpected(ended->error())));
      }
    }
  }

  // Room for the announced body, so that whoever gathers it copies no byte twice.
  void reserve_body() {
    const auto length = response.header("content-length");
    if (!length) return;
    std::size_t announced = 0;
    const auto [end, parsed] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (parsed != std::errc{} || end != length->data() + length->size() || announced > reserved_max) return;
    if (head_only) return;
    if (limit) announced = std::min(announced, *limit);
    auto& into = streaming ? pending : response.body;
    into.reserve(announced + reserved_slack);
  }

  // Not paused here: the write callback calls it, where curl must not be resumed.
  void hand_over_pending() {
    auto h = std::move(*piece);
    piece.reset();
    std::string out;
    out.swap(pending);
    h.complete(std::expected<std::string, Error>(std::move(out)));
  }

  void resume() {
    if (!paused || !in_multi) return;
    paused = false;
    // May call the write callback at once, refilling `pending`.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx or a redirect): start its head afresh.
      t->response.headers.clear();
      t->in_body = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned code = 0;
        for (char c : line.substr(sp + 1, 3)) code = code * 10 + static_cast<unsigned>(c - '0');
        t->response.status = code;
      }
      return line.size();
    }
    if (t->in_body) return line.size();  // trailers
    const std::string_view content = trim_ows(line);
    if (content.empty()) {
      if (t->response.status >= 200 && !t->redirect_followed()) {
        if (t->streaming) {
          t->head_ready();
        } else {
          t->reserve_body();
        }
      }
      return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
      auto& last = t->response.headers.back().value;
      last += ' ';
      last += content;
      return line.size();
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return line.size();
    t->response.headers.push_back(
        {std::string(trim_ows(content.substr(0, colon))), std::string(trim_ows(content.substr(colon + 1)))});
    return line.size();
  }

  // Whether curl goes on to another answer after this one.
  bool redirect_followed() const {
    if (client->settings.max_redirects == 0) return false;
    const auto s = response.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && response.header("Location");
  }

  static size_t on_write(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * count;
    t->in_body = true;
    if (t->streaming) {
      if (!t->head_done) t->head_ready();
      if (t->gathering) {
        t->pending.append(data, n);
        return n;
      }
      if (t->pending.size() >= high_water) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
      }
      t->pending.append(data, n);
      // A waiting reader takes it now (curl runs this on the strand); what
      // arrives meanwhile gathers for its next read.
      if (t->piece) t->hand_over_pending();
      return n;
    }
    if (t->limit) {
      const size_t room = *t->limit - t->response.body.size();
      if (n > room) {
        t->response.body.append(data, room);
        t->limited = true;
        return 0;  // stops the transfer; reported as a truncated answer
      }
    }
    t->response.body.append(data, n);
    return n;
  }
};

void Client::Impl::start(const std::shared_ptr<Stream::Transfer>& t) {
  if (t->abandoned) return;
  if (const CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
    t->ended = std::unexpected(fail(Kind::Transfer, curl_multi_strerror(rc)));
    t->deliver();
    return;
  }
  t->in_multi = true;
  active.emplace(t->easy, t);
  in_multi.fetch_add(1);
}

void Client::Impl::remove(Stream::Transfer& t) {
  if (!t.in_multi) return;
  t.in_multi = false;
  curl_multi_remove_handle(multi, t.easy);
  in_multi.fetch_sub(1);
  active.erase(t.easy);  // may drop the last reference but one: `t` stays valid for the caller
}

void Client::Impl::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    const auto t = it->second;
    const CURLcode code = msg->data.result;
    remove(*t);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->limited)) {
      t->ended = std::expected<void, Error>();
    } else {
      t->ended = std::unexpected(error_of(code, t->errbuf));
    }
    t->deliver();
  }
}

namespace {

std::expected<void, Error> check_request(const Request& request) {
  if (!token(request.method)) return std::unexpected(fail(Kind::InvalidHeader, "the method is not a token"));
  for (const auto& h : request.headers) {
    if (!token(h.name)) return std::unexpected(fail(Kind::InvalidHeader, "a header name is not a token"));
    if (!header_value(h.value)) {
      return std::unexpected(fail(Kind::InvalidHeader, fmt::format("the value of {} holds a forbidden byte", h.name)));
    }
  }
  return {};
}

std::expected<std::shared_ptr<Stream::Transfer>, Error> prepare(const std::shared_ptr<Client::Impl>& client,
                                                                 Request request, bool streaming) {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());

  auto t = std::make_shared<Stream::Transfer>(client);
  t->streaming = streaming;
  t->limit = streaming ? std::nullopt : request.body_limit;
  t->easy = client->take_easy();
  if (!t->easy) return std::unexpected(fail(Kind::Setup, "no easy handle"));
  CURL* e = t->easy;
  const auto& s = client->settings;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The URL goes out as written: no squashing of "/../" or "/./".
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, client->protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, client->protocols.c_str());
  if (!s.reuse_connections) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (s.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  }
  // curl falls back to 300 s when no connect time-out is set; "none" means none.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   s.connect_timeout ? static_cast<long>(std::max<std::int64_t>(s.connect_timeout->count(), 1))
                                     : static_cast<long>(INT_MAX));
  if (s.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(s.total_timeout->count(), 1)));
  }
  if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());

  switch (s.proxy.mode) {
    case Proxy::Mode::None: curl_easy_setopt(e, CURLOPT_PROXY, ""); break;
    case Proxy::Mode::Url: curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.url.c_str()); break;
    case Proxy::Mode::Environment: break;  // curl reads the variables itself
  }
  if (!s.proxy.honour_no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!client->trust.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, client->trust.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, client->trust.ca_file.c_str());
  }
  if (!client->trust.ca_dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, client->trust.ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, client->trust.ca_dir.c_str());
  }

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Client::Impl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, client.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, client.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Stream::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Stream::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  const std::string& m = request.method;
  const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    t->head_only = true;
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (sends_body) {
    t->body = std::move(request.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }

  // Exactly the caller's headers: an empty value is written "Name;", and curl's
  // own defaults are removed ("Name:") unless the caller set them.
  std::string line;
  const auto append = [&] { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
  for (const auto& h : request.headers) {
    line.assign(h.name);
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    append();
  }
  for (const char* name : {"Accept:", "Expect:", "Content-Type:"}) {
    if (!find(request.headers, std::string_view(name).substr(0, std::strlen(name) - 1))) {
      line.assign(name);
      append();
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (!request.resolve.empty()) {
    for (const auto& entry : request.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  }
  // curl keeps its own copy of the URL.
  t->response.url = std::move(request.url);
  return t;
}

template <class Signature>
struct completion_value;
template <class R>
struct completion_value<void(R)> {
  using type = R;
};

// Waits for the transfer to complete the handler kept in `member`. The handler is
// wrapped (and its cancellation hooked) on the caller's thread, then parked and
// acted on through the strand, which alone touches the transfer's state: at once
// when the caller is `here`, on the lane's only thread. Not a coroutine itself:
// g++ 12 mishandles the arguments of one called inside co_await.
template <class Signature, class Then>
asio::awaitable<typename completion_value<Signature>::type> wait_on(
    std::shared_ptr<Stream::Transfer> t, std::optional<async::detail::Parked<Signature>> Stream::Transfer::*member,
    Then then, bool here) {
  return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [t = std::move(t), member, then, here](auto handler) mutable {
        auto parked = async::detail::park<Signature>(0, std::move(handler), t);
        auto act = [t, member, then, p = std::move(parked)]() mutable {
          auto& slot = (*t).*member;
          if (slot) {
            p.complete(typename completion_value<Signature>::type(
                std::unexpected(fail(Kind::Transfer, "another read of this stream is waiting"))));
            return;
          }
          slot.emplace(std::move(p));
          then(t);
        };
        if (here) {
          act();
        } else {
          asio::post(t->client->strand, std::move(act));
        }
      },
      asio::use_awaitable);
}

void start_transfer(const std::shared_ptr<Stream::Transfer>& t) {
  t->client->start(t);
  t->deliver();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Client

namespace {

// Idle connections a multi handle keeps. curl's default follows the number of
// transfers in it, which drops under a steady load between two bursts: the
// connections over it are closed and dialled again.
constexpr long kept_connections = 256;

std::expected<void, Error> check_settings(const Settings& settings) {

  if (!header_value(settings.user_agent)) return std::unexpected(fail(Kind::InvalidHeader, "the user agent"));
  if (settings.protocols.empty()) return std::unexpected(fail(Kind::Setup, "no protocol is allowed"));
  for (const auto& p : settings.protocols) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      return std::unexpected(fail(Kind::Setup, "a protocol name is not a lower-case word"));
    }
  }
  if (settings.proxy.mode == Proxy::Mode::Url) {
    // The text may hold credentials: no part of it goes into the error.
    const auto u = url::parse(settings.proxy.url);
    if (!u || !u->host || u->host->empty()) {
      return std::unexpected(fail(Kind::InvalidProxy, "not an absolute URL with a host"));
    }
    const std::string& scheme = u->scheme;
    static const char* const schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::none_of(std::begin(schemes), std::end(schemes), [&](const char* s) { return scheme == s; })) {
      return std::unexpected(fail(Kind::InvalidProxy, "a scheme other than http, https, socks4, socks4a, socks5, socks5h"));
    }
  }
  return {};
}

std::expected<std::shared_ptr<Client::Impl>, Error> make_lane(asio::any_io_executor executor, Settings settings,
                                                              bool one_thread) {
  auto impl = std::make_shared<Client::Impl>(std::move(executor), std::move(settings), one_thread);
  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected(fail(Kind::Setup, "no multi handle"));
  using Impl = Client::Impl;
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, kept_connections);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());

  impl->plain = plain::make_pool(impl->strand, impl->settings);
  impl->trust = trust_from_environment();
  for (const auto& p : impl->settings.protocols) {
    if (!impl->protocols.empty()) impl->protocols += ',';
    impl->protocols += p;
  }
  return impl;
}

}  // namespace

namespace {

std::expected<std::vector<std::shared_ptr<Client::Impl>>, Error> make_lanes(
    const std::vector<asio::any_io_executor>& loops, const Settings& settings, bool one_thread) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto checked = check_settings(settings); !checked) return std::unexpected(checked.error());
  if (loops.empty()) return std::unexpected(fail(Kind::Setup, "no event loop"));
  std::vector<std::shared_ptr<Client::Impl>> lanes;
  for (const auto& loop : loops) {
    auto lane = make_lane(loop, settings, one_thread);
    if (!lane) return std::unexpected(lane.error());
    lanes.push_back(std::move(*lane));
  }
  return lanes;
}

}  // namespace

std::expected<Client, Error> Client::create(asio::any_io_executor executor, Settings settings) {
  auto lanes = make_lanes({std::move(executor)}, settings, false);
  if (!lanes) return std::unexpected(lanes.error());
  return Client(std::move(*lanes));
}

std::expected<Client, Error> Client::create(const async::Loops& loops, Settings settings) {
  auto lanes = make_lanes(loops.executors(), settings, true);
  if (!lanes) return std::unexpected(lanes.error());
  return Client(std::move(*lanes));
}

const std::shared_ptr<Client::Impl>& Client::lane_for(const asio::any_io_executor& caller) const {
  if (lanes_.size() > 1) {
    const auto* context = async::context_of(caller);
    for (const auto& lane : lanes_) {
      if (lane->context == context) return lane;
    }
  }
  return lanes_.front();
}

const Settings& Client::settings() const { return lanes_.front()->settings; }

std::size_t Client::transfers() const {
  std::size_t total = 0;
  for (const auto& lane : lanes_) total += lane->in_multi.load() + plain::calls(*lane->plain);
  return total;
}

asio::awaitable<std::expected<Response, Error>> Client::request(Request request) const {
  const auto caller = co_await asio::this_coro::executor;
  const auto& lane = lane_for(caller);
  if (auto target = plain::target_of(lane->settings, request)) {
    if (auto checked = check_request(request); !checked) co_return std::unexpected(checked.error());
    auto op = plain::request(lane->plain, std::move(*target), std::move(request), lane->runs_on(caller));
    co_return co_await std::move(op);
  }
  auto prepared = prepare(lane, std::move(request), false);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto op = wait_on(std::move(*prepared), &Stream::Transfer::whole, start_transfer, lane->runs_on(caller));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<Stream, Error>> Client::open(Request request) const {
  const auto caller = co_await asio::this_coro::executor;
  const auto& lane = lane_for(caller);
  auto prepared = prepare(lane, std::move(request), true);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto t = std::move(*prepared);
  auto op = wait_on(t, &Stream::Transfer::head, start_transfer, lane->runs_on(caller));
  auto head = co_await std::move(op);
  if (!head) co_return std::unexpected(head.error());
  co_return Stream(std::move(t), std::move(*head));
}

// ---------------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Transfer> transfer, Response head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Stream::Stream(Stream&&) noexcept = default;

namespace {
// Dropping a stream abandons its transfer, on the strand that owns it.
void abandon(std::shared_ptr<Stream::Transfer> t) {
  if (!t) return;
  auto strand = t->client->strand;
  asio::post(strand, [t = std::move(t)] { t->abandon(); });
}
}  // namespace

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    abandon(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Stream::~Stream() { abandon(std::move(transfer_)); }

asio::awaitable<std::expected<std::string, Error>> Stream::next() {
  if (!transfer_) co_return std::unexpected(fail(Kind::Cancelled));
  const auto caller = co_await asio::this_coro::executor;
  auto op = wait_on(
      transfer_, &Transfer::piece,
      [](const std::shared_ptr<Transfer>& t) {
        t->resume();
        t->deliver();
      },
      transfer_->client->runs_on(caller));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::string, Error>> Stream::rest() {
  if (!transfer_) co_return std::unexpected(fail(Kind::Cancelled));
  const auto caller = co_await asio::this_coro::executor;
  auto op = wait_on(
      transfer_, &Transfer::piece,
      [](const std::shared_ptr<Transfer>& t) {
        t->gathering = true;
        t->resume();
        t->deliver();
      },
      transfer_->client->runs_on(caller));
  co_return co_await std::move(op);
}

}  // namespace zarnet_platform::http
