#pragma once
// The egress proxy: the one way out of a sandbox to the web. Sessions are told apart
// by the password of their proxy credentials; each reaches public addresses on the
// web's ports and the hosts the runner trusts, and once locked only those hosts, with
// its other open connections cut.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_platform/loops.hpp"
#include "zarnet_platform/secret.hpp"

namespace zarnet_runner::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- Refusals: the answers the proxy gives itself instead of carrying a request.

enum class EgressReason { Address, Port, Locked };

struct BadRequest {
  friend bool operator==(BadRequest, BadRequest) = default;
};
struct Credentials {
  friend bool operator==(Credentials, Credentials) = default;
};
struct Egress {
  EgressReason reason;
  friend bool operator==(Egress, Egress) = default;
};
struct Unreachable {
  friend bool operator==(Unreachable, Unreachable) = default;
};
using Refusal = std::variant<BadRequest, Credentials, Egress, Unreachable>;

// The kind as log lines show it: "BadRequest", "Egress(Port)", ...
std::string_view name(const Refusal& refusal);
// The whole answer, status line to body, as sent before the connection closes.
std::string answer(const Refusal& refusal);

// ---- Request heads.

inline constexpr std::size_t max_header_fields = 64;
inline constexpr std::size_t head_read_bytes = 2048;
// An incomplete head this long is refused; a head that completes in the read that
// crossed it is still read.
inline constexpr std::size_t head_cut_off = 16384;

struct Head {
  std::string method;                                       // as received
  std::string target;                                       // host:port for CONNECT, else an absolute URL
  std::vector<std::pair<std::string, std::string>> headers;  // name, raw value bytes; in order
  std::string rest;                                         // bytes the client sent after the head
};

// One HTTP/1.x request head at the start of `bytes`: the head and the bytes it took,
// or nothing while it is incomplete, or a refusal when it is malformed or has more
// header fields than there is room for.
struct Parsed {
  Head head;
  std::size_t size;
};
std::expected<std::optional<Parsed>, BadRequest> parse_head(std::string_view bytes);

// Gathers the reads of one connection until the head is complete or refused, as
// `parse_head` reads it. Each complete line is read once, where the last read
// stopped, so a head costs in proportion to its size however it is split.
class HeadReader {
 public:
  HeadReader() { buffer_.reserve(1024); }
  // Nothing while more bytes are needed.
  std::optional<std::expected<Head, BadRequest>> feed(std::string_view bytes);

 private:
  // Whether the unfinished last line can still become a valid one.
  bool tail_may_complete() const;

  std::string buffer_;
  Head head_;
  bool request_line_ = false;  // head_ holds the request line
  std::size_t line_ = 0;       // where the first line not yet read starts
  std::size_t searched_ = 0;   // bytes already searched for that line's end
  std::size_t tried_ = 0;      // the unfinished line's length when last checked
};

// The password of Basic proxy credentials for the user "session", when the head has
// them in that form.
std::optional<std::string> password_of(const Head& head);

// ---- Shared state.

// Asked whether a session's egress is locked now; true means locked.
using Check = std::function<asio::awaitable<bool>(std::string session)>;
// Turns a host name into the addresses to dial, in order.
using Resolve = std::function<asio::awaitable<std::expected<std::vector<asio::ip::address>, std::error_code>>(
    std::string host, std::uint16_t port)>;
// Whether an address of an untrusted host may be dialled.
using AddressRule = std::function<bool(const asio::ip::address&)>;

// The system's resolver. Lookups run on threads of their own, so a slow name blocks
// no other connection, and a lookup given up on is left to finish unseen.
Resolve system_resolver();
// The public-address rule on an Asio address.
bool public_address(const asio::ip::address& address);

struct Limits {
  std::chrono::milliseconds head{10'000};         // head and credentials, from the connection's start
  std::chrono::milliseconds resolve{10'000};      // one name's lookup
  std::chrono::milliseconds dial{10'000};         // one address's TCP connect
  std::chrono::milliseconds check{10'000};        // the egress check; no answer counts as locked
  std::chrono::milliseconds accept_pause{100};    // after a failed accept
};

struct Options {
  Resolve resolve = system_resolver();
  AddressRule allowed = public_address;
  // The only ports that untrusted hosts are reached on.
  std::vector<std::uint16_t> web_ports{80, 443};
  Limits limits;
  // Where connections run. Each has a listener of its own on the one port
  // (SO_REUSEPORT), so the kernel spreads the connections over them, no accept wakes
  // the others, and a connection stays where it was accepted. Best single-threaded
  // event loops; a connection runs on a strand of its worker. Empty: the proxy runs
  // `loops` event loops of its own.
  std::vector<asio::any_io_executor> workers;
  // 0: one per core.
  unsigned loops = 0;
};

// One carried connection to a host that is not trusted, as its session's lock finds
// it. Touched on its connection's executor only, apart from the list that holds it.
struct Carried;
// Carried connections, each filed in one of these lists, as its thread chose.
struct CarriedList;

class Shared {
 public:
  Shared(std::vector<std::string> trusted, Options options);
  ~Shared();

  // Hosts compare without regard to ASCII case; no wildcards, parents or ports.
  bool trusts(std::string_view host) const;
  // The session whose pass has this password.
  std::optional<std::string> session_of(std::string_view password) const;

  bool is_locked(std::string_view session) const;
  // Whether the session counts as locked now: locked here, or so the egress check
  // says within its time limit. The check's answer is not kept.
  asio::awaitable<bool> closed(std::string session) const;

  // Files a carried connection under its session, for the session's lock to cut;
  // false when the session is locked already (the caller then cuts it itself).
  bool enter(Carried& carried) const;
  void leave(Carried& carried) const;
  // The session's carried connections now, on every loop.
  std::size_t carried(std::string_view session) const;

  const Options& options() const { return options_; }
  // How often a lock was signalled: once for every session that became locked.
  std::uint64_t locks_signalled() const { return locks_signalled_.load(); }

 private:
  friend class Proxy;
  friend class Pass;

  const std::vector<std::string> trusted_;
  const Options options_;
  std::atomic<std::uint64_t> locks_signalled_{0};

  // Looked up by the request's own text, without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using ByText = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  mutable std::mutex passes_mutex_;
  ByText<std::string> passes_;  // password -> session
  // Cuts the session's connections in that list that run on `executor`; run there.
  void cut(std::size_t list, std::string_view session, const asio::any_io_executor& executor) const;

  mutable std::mutex locked_mutex_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> locked_sessions_;
  // The size of `locked_sessions_`, written under its mutex: while it is 0, no
  // connection needs that mutex.
  std::atomic<std::size_t> locked_count_{0};
  // The carried connections, in as many lists as there are loops, each under a mutex
  // of its own, so that the loops do not meet on one. A connection filed after a
  // lock took its session's connections from every list is refused instead of missed.
  const std::size_t list_count_;
  const std::unique_ptr<CarriedList[]> lists_;
  mutable std::mutex check_mutex_;
  std::shared_ptr<const Check> check_;
};

// One session's credentials; dropping it withdraws them and forgets the lock.
class Pass {
 public:
  Pass(Pass&& other) noexcept = default;
  Pass& operator=(Pass&& other) noexcept;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass();

  const zarnet_platform::Secret& password() const { return password_; }
  const std::string& session() const { return session_; }

 private:
  friend class Proxy;
  Pass(zarnet_platform::Secret password, std::string session, std::shared_ptr<Shared> shared);
  void withdraw() noexcept;

  zarnet_platform::Secret password_;
  std::string session_;
  std::shared_ptr<Shared> shared_;
};

class Proxy {
 public:
  // Binds one listener per worker (or per loop of its own) and starts accepting.
  // Nothing is started on failure. Dropping the last copy of the handle stops the
  // proxy's own loops, with every connection on them.
  static std::expected<Proxy, std::error_code> start(tcp::endpoint listen, std::vector<std::string> trusted,
                                                     Options options = {});

  // Replaces the egress check.
  void check_with(Check check);
  // A fresh pass for the session: 32 random bytes as 43 URL-safe characters.
  std::expected<Pass, zarnet_platform::Error> open(std::string session);
  // Locks the session: from now on it reaches only trusted hosts, and its carried
  // connections to other hosts are cut at once, on whichever loop each runs.
  void lock(std::string_view session);
  // Forgets the session's lock, for its clean-up: a lock that came after its last pass
  // was dropped would otherwise stay for the runner's whole life.
  void forget(std::string_view session);

  const tcp::endpoint& address() const { return address_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Proxy(tcp::endpoint address, std::shared_ptr<Shared> shared, std::shared_ptr<zarnet_platform::async::Loops> loops)
      : address_(address), shared_(std::move(shared)), loops_(std::move(loops)) {}

  tcp::endpoint address_;
  std::shared_ptr<Shared> shared_;
  // Declared last, so destroyed first: the loops' connections go before the state.
  std::shared_ptr<zarnet_platform::async::Loops> loops_;
};

// ---- Serving connections.

struct Accepted {
  Head head;
  std::string session;
};

// Reads the head and checks the credentials.
asio::awaitable<std::expected<Accepted, Refusal>> accept(tcp::socket& client, const Shared& shared);
// Serves one accepted connection: one request (a CONNECT tunnel to host:port, or an
// absolute http:// request passed on), then it closes.
asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<const Shared> shared);

// The egress check that the runner installs: asks the server for the session's watch
// state without waiting (`wait_ms` 0, `egress_locked` false); a failed call counts as
// locked.
struct WatchQuery {
  std::string session;
  std::uint32_t wait_ms = 0;
  bool egress_locked = false;
};
// The server's `egress_locked` answer, or nothing when the call failed.
using Watch = std::function<asio::awaitable<std::optional<bool>>(WatchQuery query)>;
Check egress_check(Watch watch);

}  // namespace zarnet_runner::proxy
