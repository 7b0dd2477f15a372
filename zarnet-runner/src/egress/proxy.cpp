// The egress proxy's listener, connections and shared state.

#include "zarnet_runner/egress/proxy.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <tuple>

#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/port.hpp"
#include "zarnet_platform/random.hpp"
#include "listeners.hpp"
#include "zarnet_policy/egress.hpp"
#include "zarnet_platform/url.hpp"

namespace zarnet_runner::proxy {

// Lives in its connection's coroutine, which files it for as long as it carries, and
// is read by a lock only while filed.
struct Carried {
  const asio::any_io_executor executor;  // where the connection runs
  const std::string_view session;        // the connection's own texts
  const std::string_view host;
  tcp::socket& client;
  tcp::socket& upstream;
  // Under its list's mutex.
  CarriedList* list = nullptr;
  Carried* before = nullptr;
  Carried* after = nullptr;
  bool cut = false;
};

// Apart from the others' on a cache line of its own: each thread files into one list.
struct alignas(64) CarriedList {
  std::mutex mutex;
  Carried* first = nullptr;
};

namespace {

namespace log = zarnet_platform::log;
namespace url = zarnet_platform::url;
using boost::system::error_code;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "zarnet_runner::proxy";
constexpr std::size_t copy_buffer_bytes = 16 * 1024;
// What one splice moves at most: a pipe's default size, which the pipe keeps. On
// loopback a larger pipe moves a bulk transfer at half the rate (splicing more than
// 64 KiB at once into a socket costs more than the calls it saves), and a pipe's
// pages count against a per-user limit (64 MiB by default), past which every new
// pipe of the user shrinks to two pages.
constexpr std::size_t splice_bytes = 64 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

using zarnet_platform::async::timeout;

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(nothrow);
}

// A connection's one timer, moved from step to step (the head, then each dial): once
// a step's time is up it cancels what that step's socket waits for. Cheaper than a
// race on the hot path: no extra coroutines, and a later step that ends no sooner
// than the running wait keeps it, which waits on for the rest when it fires. The
// timer's handler can run after the connection's coroutine has ended (it fired just
// before), so the timer and what its handler reads are shared with the handler.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  // From now on, what `socket` waits for is cancelled `limit` from now.
  void arm(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto& state = *state_;
    state.socket = &socket;
    state.expired = false;
    state.until = Clock::now() + limit;
    if (state.waits > 0 && state.timer.expiry() <= state.until) return;
    state.timer.expires_at(state.until);  // cancels the earlier wait
    wait(state_);
  }
  // Cancels nothing until armed again; before the step's socket goes.
  void disarm() { state_->socket = nullptr; }
  // Whether the time of the step armed last ran out.
  bool expired() const { return state_->expired; }

 private:
  using Clock = asio::steady_timer::clock_type;
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    tcp::socket* socket = nullptr;  // the armed step's, or none
    Clock::time_point until;
    unsigned waits = 0;  // started on the timer and not yet handled
    bool expired = false;
  };

  static void wait(std::shared_ptr<State> state) {
    ++state->waits;
    auto& timer = state->timer;
    timer.async_wait([state = std::move(state)](const error_code& ec) mutable {
      --state->waits;
      if (ec || !state->socket) return;
      if (Clock::now() < state->until) {
        state->timer.expires_at(state->until);
        wait(std::move(state));
        return;
      }
      state->expired = true;
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// A logged target keeps no user information: it may hold a password.
std::string loggable_target(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const auto authority = scheme_end + 3;
  const auto authority_end = target.find_first_of("/?#\\", authority);
  const auto at = target.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                    : authority_end - authority)
                      .rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  return fmt::format("{}***{}", target.substr(0, authority), target.substr(authority + at));
}

void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::warn(log_target, "a proxied connection failed", {{"error", std::string(e.what())}});
  } catch (...) {
    log::warn(log_target, "a proxied connection failed");
  }
}

// Reads what the client still sends, for a while, and drops it.
asio::awaitable<void> drain(tcp::socket& client) {
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < 256 * 1024;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), nothrow);
    if (ec) co_return;
    total += n;
  }
}

// Says the refusal, then lets the client finish sending before closing, so that a
// reset does not swallow the answer.
asio::awaitable<void> refuse(tcp::socket& client, const Refusal& refusal) {
  const auto text = answer(refusal);
  co_await asio::async_write(client, asio::buffer(text), nothrow);
  error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  co_await timeout(std::chrono::milliseconds(500), drain(client));
}

// Ends both directions of a carried exchange once one of them fails.
void cut(tcp::socket& a, tcp::socket& b) {
  error_code ignored;
  a.cancel(ignored);
  b.cancel(ignored);
}

asio::awaitable<void> splice_all(tcp::socket& from, tcp::socket& to);

// One direction through a buffer of `Room` bytes. An end of stream passes on as a
// half-close; an error ends both directions. With `turns_to_splicing`, a read that
// fills the buffer hands the direction over to splicing.
template <std::size_t Room, bool turns_to_splicing>
asio::awaitable<void> pass(tcp::socket& from, tcp::socket& to) {
  std::array<char, Room> room;
  while (true) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(room), nothrow);
    if (n > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(room.data(), n), nothrow);
      if (write_error) break;
    }
    if (read_error == asio::error::eof) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) break;
    if (turns_to_splicing && n == room.size()) {
      co_await splice_all(from, to);
      co_return;
    }
  }
  cut(from, to);
}

// One direction of a carried exchange. Short exchanges go through a small buffer; a
// read that fills it turns the direction to splicing.
constexpr auto pump = pass<2048, true>;
// One direction, copied through user space: for where the kernel cannot splice.
constexpr auto copy = pass<copy_buffer_bytes, false>;

// Made only when a direction turns to splicing, so an open tunnel that carries
// little holds no pipe.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  explicit operator bool() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Bulk, spliced through a pipe so that the bytes never cross into user space.
asio::awaitable<void> splice_all(tcp::socket& from, tcp::socket& to) {
  Pipe pipe;
  error_code ec;
  if (!from.native_non_blocking()) from.native_non_blocking(true, ec);
  if (!ec && !to.native_non_blocking()) to.native_non_blocking(true, ec);
  if (!pipe || ec) {
    co_await copy(from, to);
    co_return;
  }
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  std::size_t held = 0;
  bool ended = false;
  while (true) {
    // The pipe is empty here, so "try again" can only mean the socket has nothing yet;
    // a pipe shrunk by the per-user limit takes what fits.
    const auto n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, splice_bytes, flags);
    if (n > 0) {
      held = static_cast<std::size_t>(n);
    } else if (n == 0) {
      ended = true;
    } else if (errno == EAGAIN) {
      auto [waited] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
      if (waited) break;
      continue;
    } else if (errno == EINVAL && held == 0) {
      co_await copy(from, to);
      co_return;
    } else if (errno != EINTR) {
      break;
    }
    while (held > 0) {
      const auto m = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held, flags);
      if (m > 0) {
        held -= static_cast<std::size_t>(m);
      } else if (m < 0 && errno == EAGAIN) {
        auto [waited] = co_await to.async_wait(tcp::socket::wait_write, nothrow);
        if (waited) break;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (held > 0) break;
    if (ended) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
  cut(from, to);
}

// Both directions of a carried exchange, until both have ended: the way back as a
// task of its own, the way out in this coroutine. Lighter than a parallel group,
// which spawns both and tracks their cancellation. The task holds the sockets by
// reference, so this never returns before it has ended.
asio::awaitable<void> pump_both(tcp::socket& client, tcp::socket& upstream) {
  const auto executor = client.get_executor();
  asio::steady_timer back_ended(executor, asio::steady_timer::time_point::max());
  bool back_done = false;
  std::exception_ptr back_failure;
  auto back = pump(upstream, client);
  asio::co_spawn(executor, std::move(back), [&](std::exception_ptr failure) {
    back_done = true;
    back_failure = failure;
    if (failure) cut(client, upstream);
    back_ended.cancel();
  });
  std::exception_ptr out_failure;
  try {
    co_await pump(client, upstream);
  } catch (...) {
    out_failure = std::current_exception();
    cut(client, upstream);
  }
  if (!back_done) co_await back_ended.async_wait(nothrow);
  if (out_failure) std::rethrow_exception(out_failure);
  if (back_failure) std::rethrow_exception(back_failure);
}

using Resolved = std::expected<std::vector<asio::ip::address>, std::error_code>;

zarnet_platform::async::Blocking& lookup_threads() {
  // Never destroyed: a lookup still running at exit must not hold the process up.
  static auto* threads = new zarnet_platform::async::Blocking(8);
  return *threads;
}

Resolved getaddrinfo_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(std::error_code(error_code(rc, asio::error::get_addrinfo_category())));
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin6_addr, 16);
      addresses.emplace_back(asio::ip::address_v6(bytes, in->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return addresses;
}

asio::awaitable<Resolved> system_lookup(std::string host, std::uint16_t) {
  auto job = [host = std::move(host)] { return getaddrinfo_of(host); };
  co_return co_await lookup_threads().run(std::move(job));
}

asio::awaitable<bool> ask_server(Watch watch, std::string session) {
  WatchQuery query;
  query.session = std::move(session);
  const auto answer = co_await watch(std::move(query));
  co_return answer.value_or(true);
}

// Accepts onto the listener's own loop, or onto a strand of a worker that more than
// one thread may run.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Shared> shared, bool own_loop) {
  const auto executor = acceptor.get_executor();
  while (true) {
    const auto on = own_loop ? executor : asio::any_io_executor(asio::make_strand(executor));
    auto [ec, socket] = co_await acceptor.async_accept(on, nothrow);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      log::warn(log_target, "the egress proxy cannot accept", {{"error", ec.message()}});
      co_await pause(shared->options().limits.accept_pause);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, serve(std::move(socket), shared), log_failure);
  }
}

std::expected<std::uint16_t, BadRequest> port_of(std::string_view text) {
  const auto port = zarnet_platform::port::parse(text);
  if (!port) return std::unexpected(BadRequest{});
  return *port;
}

bool dropped_on_forward(std::string_view name) {
  return (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-")) || iequals(name, "connection") ||
         iequals(name, "keep-alive");
}

// Files a carried connection under its session for as long as it is carried.
class Filed {
 public:
  Filed(const Shared& shared, Carried& carried) : shared_(shared), carried_(carried), filed_(shared_.enter(carried_)) {}
  Filed(const Filed&) = delete;
  Filed& operator=(const Filed&) = delete;
  ~Filed() {
    if (filed_) shared_.leave(carried_);
  }
  explicit operator bool() const { return filed_; }

 private:
  const Shared& shared_;
  Carried& carried_;
  bool filed_;
};

// Closes both sockets, which ends both directions; on the connection's executor.
void cut_locked(const Carried& carried) {
  log::info(log_target, "connection cut: egress locked",
            {{"session", std::string(carried.session)}, {"host", std::string(carried.host)}});
  error_code ignored;
  carried.client.close(ignored);
  carried.upstream.close(ignored);
}

// The list a thread files into: its own while there are as many lists as threads.
std::size_t list_of_this_thread(std::size_t lists) {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed);
  return slot % lists;
}

}  // namespace

// ---- Address rule and resolver.

bool public_address(const asio::ip::address& address) {
  if (address.is_v4()) return zarnet_policy::egress::is_public(address.to_v4().to_bytes());
  return zarnet_policy::egress::is_public(address.to_v6().to_bytes());
}

Resolve system_resolver() {
  return [](std::string host, std::uint16_t port) { return system_lookup(std::move(host), port); };
}

Check egress_check(Watch watch) {
  return [watch = std::move(watch)](std::string session) { return ask_server(watch, std::move(session)); };
}

// ---- Shared state.

Shared::Shared(std::vector<std::string> trusted, Options options)
    : trusted_(std::move(trusted)),
      options_(std::move(options)),
      list_count_(std::max<std::size_t>(1, !options_.workers.empty() ? options_.workers.size()
                                           : options_.loops != 0     ? options_.loops
                                                                     : std::thread::hardware_concurrency())),
      lists_(std::make_unique<CarriedList[]>(list_count_)) {}

Shared::~Shared() = default;

bool Shared::trusts(std::string_view host) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [&](const std::string& t) { return iequals(t, host); });
}

std::optional<std::string> Shared::session_of(std::string_view password) const {
  const std::lock_guard guard(passes_mutex_);
  const auto found = passes_.find(password);
  if (found == passes_.end()) return std::nullopt;
  return found->second;
}

bool Shared::is_locked(std::string_view session) const {
  if (locked_count_.load() == 0) return false;
  const std::lock_guard guard(locked_mutex_);
  return locked_sessions_.contains(session);
}

asio::awaitable<bool> Shared::closed(std::string session) const {
  if (is_locked(session)) co_return true;
  std::shared_ptr<const Check> check;
  {
    const std::lock_guard guard(check_mutex_);
    check = check_;
  }
  if (!check) co_return false;
  std::optional<bool> answer;
  try {
    answer = co_await timeout(options_.limits.check, (*check)(std::move(session)));
  } catch (...) {
    // A check that fails counts as locked, as one that does not answer does.
  }
  co_return answer.value_or(true);
}

// A lock marks its session first and reads the lists after, each under its mutex; a
// connection is filed under its list's mutex only while its session is not marked.
// So the lock either finds a connection or the connection is refused.
bool Shared::enter(Carried& carried) const {
  auto& list = lists_[list_of_this_thread(list_count_)];
  const std::lock_guard guard(list.mutex);
  if (is_locked(carried.session)) return false;
  carried.list = &list;
  carried.after = list.first;
  if (list.first) list.first->before = &carried;
  list.first = &carried;
  return true;
}

void Shared::leave(Carried& carried) const {
  auto& list = *carried.list;
  const std::lock_guard guard(list.mutex);
  (carried.before ? carried.before->after : list.first) = carried.after;
  if (carried.after) carried.after->before = carried.before;
  carried.list = nullptr;
}

std::size_t Shared::carried(std::string_view session) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < list_count_; ++i) {
    const std::lock_guard guard(lists_[i].mutex);
    for (const auto* c = lists_[i].first; c; c = c->after) count += c->session == session ? 1 : 0;
  }
  return count;
}

void Shared::cut(std::size_t list, std::string_view session, const asio::any_io_executor& executor) const {
  const std::lock_guard guard(lists_[list].mutex);
  for (auto* c = lists_[list].first; c; c = c->after) {
    if (c->cut || c->session != session || c->executor != executor) continue;
    c->cut = true;
    cut_locked(*c);
  }
}

// ---- Passes.

Pass::Pass(zarnet_platform::Secret password, std::string session, std::shared_ptr<Shared> shared)
    : password_(std::move(password)), session_(std::move(session)), shared_(std::move(shared)) {}

Pass& Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    withdraw();
    password_ = std::move(other.password_);
    session_ = std::move(other.session_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Pass::~Pass() { withdraw(); }

void Pass::withdraw() noexcept {
  if (!shared_) return;
  {
    const std::lock_guard guard(shared_->passes_mutex_);
    shared_->passes_.erase(password_.expose());
  }
  {
    const std::lock_guard guard(shared_->locked_mutex_);
    shared_->locked_sessions_.erase(session_);
    shared_->locked_count_.store(shared_->locked_sessions_.size());
  }
  shared_.reset();
}

// ---- The proxy's handle.

std::expected<Proxy, std::error_code> Proxy::start(tcp::endpoint listen, std::vector<std::string> trusted,
                                                   Options options) {
  std::shared_ptr<zarnet_platform::async::Loops> loops;
  auto workers = options.workers;
  if (workers.empty()) {
    loops = std::make_shared<zarnet_platform::async::Loops>(options.loops);
    workers = loops->executors();
  }
  auto listeners = listen_on_loops(workers, listen);
  if (!listeners) return std::unexpected(listeners.error());
  auto& acceptors = *listeners;
  error_code ec;
  const auto bound = acceptors.front().local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));

  auto shared = std::make_shared<Shared>(std::move(trusted), std::move(options));
  for (auto& acceptor : acceptors) {
    const auto executor = acceptor.get_executor();
    auto loop = accept_loop(std::move(acceptor), shared, loops != nullptr);
    asio::co_spawn(executor, std::move(loop), log_failure);
  }
  log::info(log_target, "egress proxy listening",
            {{"address", endpoint_text(bound)}, {"loops", workers.size()}});
  return Proxy(bound, std::move(shared), std::move(loops));
}

void Proxy::check_with(Check check) {
  auto installed = std::make_shared<const Check>(std::move(check));
  const std::lock_guard guard(shared_->check_mutex_);
  shared_->check_.swap(installed);
  // The earlier check is released here, outside nothing that awaits it: a connection
  // still asking it holds its own reference.
}

std::expected<Pass, zarnet_platform::Error> Proxy::open(std::string session) {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = zarnet_platform::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  zarnet_platform::Secret password(zarnet_platform::base64::encode_url(bytes));
  {
    const std::lock_guard guard(shared_->passes_mutex_);
    shared_->passes_.insert_or_assign(password.expose(), session);
  }
  return Pass(std::move(password), std::move(session), shared_);
}

void Proxy::lock(std::string_view session) {
  {
    const std::lock_guard guard(shared_->locked_mutex_);
    if (!shared_->locked_sessions_.emplace(session).second) return;
    shared_->locked_count_.store(shared_->locked_sessions_.size());
  }
  shared_->locks_signalled_.fetch_add(1);
  // Where the session's connections run, list by list. Each is cut there, all at
  // once, by what runs there then: one that ends meanwhile has left its list.
  std::vector<std::pair<std::size_t, asio::any_io_executor>> where;
  std::size_t count = 0;
  for (std::size_t i = 0; i < shared_->list_count_; ++i) {
    const std::lock_guard guard(shared_->lists_[i].mutex);
    for (const auto* c = shared_->lists_[i].first; c; c = c->after) {
      if (c->session != session) continue;
      ++count;
      const auto place = std::pair{i, c->executor};
      if (std::find(where.begin(), where.end(), place) == where.end()) where.push_back(place);
    }
  }
  log::info(log_target, "egress locked", {{"session", std::string(session)}, {"cut", count}});
  for (auto& [list, executor] : where) {
    asio::post(executor, [shared = shared_, list, session = std::string(session), executor] {
      shared->cut(list, session, executor);
    });
  }
}

void Proxy::forget(std::string_view session) {
  const std::lock_guard guard(shared_->locked_mutex_);
  shared_->locked_sessions_.erase(std::string(session));
  shared_->locked_count_.store(shared_->locked_sessions_.size());
}

// ---- Connections.

asio::awaitable<std::expected<Accepted, Refusal>> accept(tcp::socket& client, const Shared& shared) {
  HeadReader reader;
  std::array<char, head_read_bytes> chunk;
  while (true) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), nothrow);
    if (ec || n == 0) co_return std::unexpected(BadRequest{});
    auto fed = reader.feed(std::string_view(chunk.data(), n));
    if (!fed) continue;
    if (!*fed) co_return std::unexpected(fed->error());
    auto head = std::move(**fed);
    const auto password = password_of(head);
    if (!password) co_return std::unexpected(Credentials{});
    auto session = shared.session_of(*password);
    if (!session) co_return std::unexpected(Credentials{});
    co_return Accepted{std::move(head), std::move(*session)};
  }
}

namespace {

// Dials the host under the egress rules: one lookup, and each decision made on the
// address that is then dialled. Each dial has the limit of its own on the connection's
// deadline.
asio::awaitable<std::expected<tcp::socket, Refusal>> connect(const Shared& shared, const std::string& session,
                                                             std::string_view raw_host, std::uint16_t port,
                                                             Deadline& deadline) {
  std::string host(strip_brackets(raw_host));
  std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
  const auto& options = shared.options();
  const bool trusted = shared.trusts(host);
  // Before any lookup: a locked session must not reach out even through a name query.
  if (!trusted && co_await shared.closed(session)) co_return std::unexpected(Egress{EgressReason::Locked});

  // Every spelling of an address (127.1, 0x7f.1, 2130706433, %-escapes) is read here
  // as the address it names; only names go to the resolver.
  std::vector<asio::ip::address> candidates;
  if (host.find(':') != std::string::npos) {
    const auto zone = host.find('%');
    const auto v6 = url::parse_ipv6(std::string_view(host).substr(0, zone));
    if (!v6 || zone + 1 == host.size()) co_return std::unexpected(Unreachable{});
    // A zone id (fe80::1%lo, fe80::1%1) scopes an address to one link of this
    // machine: never a public address.
    if (zone != std::string::npos) co_return std::unexpected(Egress{EgressReason::Address});
    candidates.emplace_back(asio::ip::address_v6(*v6));
  } else {
    const auto parsed = url::parse_host(host);
    if (!parsed) co_return std::unexpected(Unreachable{});
    if (const auto* v4 = std::get_if<url::Ipv4>(&*parsed)) {
      candidates.emplace_back(asio::ip::address_v4(*v4));
    } else if (const auto* v6 = std::get_if<url::Ipv6>(&*parsed)) {
      candidates.emplace_back(asio::ip::address_v6(*v6));
    } else {
      const auto resolved = co_await timeout(options.limits.resolve, options.resolve(std::get<std::string>(*parsed), port));
      if (!resolved || !*resolved) co_return std::unexpected(Unreachable{});
      candidates = std::move(**resolved);
    }
  }

  Refusal last = Unreachable{};
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& address : candidates) {
    if (!trusted) {
      if (!options.allowed(address)) {
        last = Egress{EgressReason::Address};
        continue;
      }
      if (std::find(options.web_ports.begin(), options.web_ports.end(), port) == options.web_ports.end()) {
        last = Egress{EgressReason::Port};
        continue;
      }
    }
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(address, port);
    error_code failed;
    deadline.arm(socket, options.limits.dial);
    std::tie(failed) = co_await socket.async_connect(endpoint, nothrow);
    deadline.disarm();
    if (!failed) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
  }
  co_return std::unexpected(last);
}

// Copies both ways until the exchange ends, or until the session is locked unless the
// host is trusted: the connection is then filed under its session until it ends.
asio::awaitable<void> carry(const Shared& shared, std::string_view session, std::string_view raw_host,
                            tcp::socket& client, tcp::socket& upstream) {
  const auto host = strip_brackets(raw_host);
  if (shared.trusts(host)) {
    co_await pump_both(client, upstream);
    co_return;
  }
  Carried carried{client.get_executor(), session, host, client, upstream};
  const Filed filed(shared, carried);
  if (!filed) {
    cut_locked(carried);  // locked since its check
    co_return;
  }
  co_await pump_both(client, upstream);
}

// CONNECT: a tunnel to host:port.
asio::awaitable<std::expected<void, Refusal>> tunnel(tcp::socket& client, const Shared& shared,
                                                     const Accepted& request, Deadline& deadline) {
  const std::string_view target = request.head.target;
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) co_return std::unexpected(BadRequest{});
  const auto host = target.substr(0, colon);
  const auto port = port_of(target.substr(colon + 1));
  if (!port) co_return std::unexpected(port.error());

  auto upstream = co_await connect(shared, request.session, host, *port, deadline);
  if (!upstream) co_return std::unexpected(upstream.error());

  constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(established), nothrow);
  if (!request.head.rest.empty()) co_await asio::async_write(*upstream, asio::buffer(request.head.rest), nothrow);
  co_await carry(shared, request.session, host, client, *upstream);
  co_return std::expected<void, Refusal>{};
}

// Any other method: an absolute http:// request passed on.
asio::awaitable<std::expected<void, Refusal>> forward(tcp::socket& client, const Shared& shared,
                                                      const Accepted& request, Deadline& deadline) {
  const auto target = url::parse(request.head.target);
  if (!target || target->scheme != "http" || !target->username.empty() || !target->password.empty() ||
      target->host->empty()) {
    co_return std::unexpected(BadRequest{});
  }
  auto upstream = co_await connect(shared, request.session, *target->host, target->port.value_or(80), deadline);
  if (!upstream) co_return std::unexpected(upstream.error());

  std::string out;
  out.reserve(512 + request.head.rest.size());
  out += request.head.method;
  out += ' ';
  out += target->path;
  if (target->query) {
    out += '?';
    out += *target->query;
  }
  out += " HTTP/1.1\r\n";
  for (const auto& [field, value] : request.head.headers) {
    if (dropped_on_forward(field)) continue;
    out += field;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += request.head.rest;
  auto [ec, written] = co_await asio::async_write(*upstream, asio::buffer(out), nothrow);
  if (ec) co_return std::unexpected(Unreachable{});
  co_await carry(shared, request.session, *target->host, client, *upstream);
  co_return std::expected<void, Refusal>{};
}

}  // namespace

asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<const Shared> shared) {
  Deadline deadline(client.get_executor());
  deadline.arm(client, shared->options().limits.head);
  auto accepted = co_await accept(client, *shared);
  if (deadline.expired()) co_return;  // too slow: closed without a word
  deadline.disarm();
  if (!accepted) {
    co_await refuse(client, accepted.error());
    co_return;
  }
  const auto& request = *accepted;
  const auto done = iequals(request.head.method, "CONNECT") ? co_await tunnel(client, *shared, request, deadline)
                                                            : co_await forward(client, *shared, request, deadline);
  if (!done) {
    log::info(log_target, "egress refused",
              {{"session", request.session},
               {"target", loggable_target(request.head.target)},
               {"refusal", std::string(name(done.error()))}});
    co_await refuse(client, done.error());
  }
}

}  // namespace zarnet_runner::proxy
