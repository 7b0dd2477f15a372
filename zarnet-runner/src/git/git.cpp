/*
 * Keeps a local git mirror for each pair of agent and remote address, and prepares the
 * environment, settings and arguments of the git runs that work on it. Mirrors::bundle takes the
 * mirror's lock, has fresh check the address and then update or clone the mirror, writes a bundle
 * inside the mirror and reads it back on a file thread. The addresses that check_reach accepts
 * become pins in git's settings, so git connects to those instead of looking the name up again.
 * fresh and clone take no lock themselves, so their caller must hold the one that lock gives for
 * the folder.
 */
#include "zarnet_runner/git/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/git.hpp"
#include "zarnet_platform/hex.hpp"
#include "zarnet_platform/random.hpp"
#include "zarnet_platform/url.hpp"

namespace zarnet_runner::git {

namespace url = zarnet_platform::url;

namespace {

Error unreachable(std::string reason) { return Error{error::Kind::Unreachable, std::move(reason)}; }
Error io_error(const std::error_code& error) { return Error{error::Kind::Io, error.message()}; }

// Compares with ASCII folding alone, so the process's locale cannot change which hosts match.
// Adding 32 turns 'A' (65) into 'a' (97); bytes outside A to Z compare as they are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Variables of the runner that git never sees: its own settings (the model keys
// among them), model keys by their usual names, and git's own variables, which could
// point git at other configuration, programs or repositories.
bool withheld(std::string_view name) {
  if (name.starts_with("ZARNET_") || name.ends_with("_API_KEY")) return true;
  // The two names let through point at CA certificates, which git may need to verify a server
  // whose certificate comes from a private authority. Others such as GIT_DIR are dropped.
  if (name.starts_with("GIT_")) return name != "GIT_SSL_CAINFO" && name != "GIT_SSL_CAPATH";
  return false;
}

// Whether an address of the form SCHEME://AUTHORITY/... names a user or password.
bool carries_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

// A user name set on the access wins. Otherwise the host's number picks the name that goes with a
// token; pull_request_call uses the same numbers to choose an API.
std::string git_user(const GitAccess& access) {
  if (!access.username().empty()) return access.username();
  switch (static_cast<int>(access.host())) {
    case 1: return "x-access-token";
    case 2: return "oauth2";
    case 3: return "x-token-auth";
    default: return "git";
  }
}

std::string auth_header(const GitAccess& access) {
  // An empty token gives an empty header, not one that encodes a user with no password.
  if (access.token().empty()) return {};
  return "Authorization: Basic " + zarnet_platform::base64::encode(git_user(access) + ":" + access.token());
}

// Joins three layers: inherited variables that are neither withheld nor set by the shielding, then
// the shielding, then the token's header. Skipping the names that the shielding sets keeps a name
// from appearing twice, where it would be unclear which value git reads. A null `inherited` counts
// as an empty environment.
std::vector<std::string> git_environment(const GitAccess& access, char** inherited,
                                         const std::filesystem::path& home) {
  const auto shielding = zarnet_platform::git::environment(home);
  const auto set_here = [&](std::string_view name) {
    return std::ranges::any_of(shielding, [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> environment;
  for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    // Without an '=', find gives npos and the whole entry is taken as the name.
    const auto name = pair.substr(0, pair.find('='));
    if (!withheld(name) && !set_here(name)) environment.emplace_back(pair);
  }
  for (const auto& [name, value] : shielding) environment.push_back(name + "=" + value);
  // git reads as many KEY_n and VALUE_n pairs as GIT_CONFIG_COUNT says, counted from 0. Passing
  // the header this way keeps the token out of git's arguments, which other processes can list,
  // and out of the mirror's config file.
  if (!access.token().empty()) {
    environment.emplace_back("GIT_CONFIG_COUNT=1");
    environment.emplace_back("GIT_CONFIG_KEY_0=http.extraHeader");
    environment.push_back("GIT_CONFIG_VALUE_0=" + auth_header(access));
  }
  return environment;
}

// Decides whether a remote may be contacted and returns the pins for it. Credentials in the
// address are refused first, even for a local reach; after that a local reach accepts addresses
// that are not https as well. For the rest the host is resolved and each address it has must be
// allowed.
asio::awaitable<std::expected<Reached, Error>> check_reach(std::string_view address, const Reach& reach,
                                                           const proxy::Resolve& resolve) {
  if (carries_credentials(address)) co_return std::unexpected(unreachable("the remote's address carries credentials"));
  const auto parsed = url::parse(address);
  if (!parsed || parsed->scheme != "https") {
    if (reach.local) co_return Reached{};
    co_return std::unexpected(unreachable("only https:// remotes"));
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    co_return std::unexpected(unreachable("the remote's address carries credentials"));
  }
  std::string_view bare = *parsed->host;
  if (bare.empty()) co_return std::unexpected(unreachable("no host"));
  // An IPv6 host stands in brackets in a URL, but make_address takes it without them.
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  const auto host = ascii_lower(bare);
  const std::uint16_t port = parsed->port.value_or(443);
  // A local reach ends here, before any lookup, and so carries no pins.
  if (reach.local) co_return Reached{};

  std::vector<asio::ip::address> addresses;
  bool named = false;
  boost::system::error_code literal;
  const auto address_literal = asio::ip::make_address(host, literal);
  // A host that is already an IP address needs no lookup and gets no pin, since there is no name
  // that could later resolve to something else.
  if (!literal) {
    addresses.push_back(address_literal);
  } else {
    named = true;
    auto lookup = resolve(host, port);
    auto resolved = co_await zarnet_platform::async::timeout(resolve_time_limit, std::move(lookup));
    // The outer result is empty when the time limit ran out, the inner one when the lookup itself
    // failed; both are reported alike.
    if (!resolved || !*resolved) co_return std::unexpected(unreachable(fmt::format("{} has no address", host)));
    addresses = std::move(**resolved);
  }
  if (addresses.empty()) co_return std::unexpected(unreachable(fmt::format("{} is a private address", host)));

  const bool trusted = std::ranges::any_of(reach.trusted, [&](const std::string& t) { return ascii_iequals(t, host); });
  // One address that is not allowed refuses the whole host, because git could pick any of those it
  // is given. A trusted host skips both the public address test and the port test: on port 8443 a
  // public host is refused unless it is trusted.
  for (const auto& a : addresses) {
    const bool allowed = trusted || (proxy::public_address(a) && (port == 80 || port == 443));
    if (!allowed) co_return std::unexpected(unreachable(fmt::format("{} is a private address", host)));
  }
  Reached reached;
  if (named) {
    std::vector<std::string> dialled;
    // A pin has the form HOST:PORT:ADDRESS,ADDRESS that curl's resolve option takes, with IPv6
    // addresses in brackets. Repeated addresses are dropped and the resolver's order is kept.
    for (const auto& a : addresses) {
      auto text = a.is_v6() ? fmt::format("[{}]", a.to_v6().to_string()) : a.to_string();
      if (std::ranges::find(dialled, text) == dialled.end()) dialled.push_back(std::move(text));
    }
    reached.pins.push_back(fmt::format("{}:{}:{}", host, port, fmt::join(dialled, ",")));
  }
  co_return reached;
}

// Each pin becomes a setting of its own; http.curloptResolve may be given many times, and git
// hands the entries to curl.
std::vector<std::string> pin_settings(const Reached& reached) {
  std::vector<std::string> settings;
  for (const auto& pin : reached.pins) settings.push_back("http.curloptResolve=" + pin);
  return settings;
}

// ---- The mirror store.

namespace {

// Accepts lower case only and is true for empty text, so callers settle the length first.
bool hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A mirror folder's name: 32 hexadecimal digits and ".git".
bool mirror_name(std::string_view name) {
  return name.size() == 36 && name.ends_with(".git") && hex_digits(name.substr(0, 32));
}

// ".NAME-clone-XXXXXXXXXXXX" of a mirror's NAME: what a clone is made in (`clone_name`).
bool clone_folder_name(std::string_view name) {
  constexpr std::string_view infix = "-clone-";
  // The length is 1 + 36 + 7 + 12 = 56: the dot, the mirror's name, the infix and the random
  // digits. With the length fixed first, the substr offsets below stay in range.
  // remove_half_made_clones deletes whatever matches, so the test must stay exact.
  if (!name.starts_with('.') || name.size() != 1 + 36 + infix.size() + 12) return false;
  return mirror_name(name.substr(1, 36)) && name.substr(37, infix.size()) == infix &&
         hex_digits(name.substr(37 + infix.size()));
}

// Lock files of a mirror that no git holds any more: a git run takes its locks for at
// most its time limit, when it is killed, and only one run at a time works on a
// mirror, so a lock older than the limit was left by a git that died. git itself
// would refuse to work while it is there, for good.
void remove_stale_locks(const std::filesystem::path& folder, std::chrono::steady_clock::duration limit) {
  using Clock = std::filesystem::file_time_type::clock;
  const auto oldest = Clock::now() - std::chrono::duration_cast<Clock::duration>(limit);
  std::error_code error;
  // If the folder cannot be opened, the error is set and the loop does not start; an error while
  // stepping ends the walk early. What was not reached is left as it is.
  std::filesystem::recursive_directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link to a folder is not taken for a folder.
    const auto type = it->symlink_status(ignored).type();
    const auto name = it->path().filename().string();
    // Loose objects: many folders, and git never locks in them.
    if (type == std::filesystem::file_type::directory && it.depth() == 1 && name.size() == 2 &&
        it->path().parent_path().filename() == "objects") {
      it.disable_recursion_pending();
      continue;
    }
    if (type == std::filesystem::file_type::directory || !name.ends_with(".lock")) continue;
    // last_write_time must run before `ignored` is read. On failure it returns the smallest time,
    // which counts as older than any limit, so without the second test a file whose age is unknown
    // would be deleted.
    if (it->last_write_time(ignored) < oldest && !ignored) std::filesystem::remove(it->path(), ignored);
  }
}

// What a runner killed during a clone left in the mirrors' root: folders in which
// clones were made that never got their place.
void remove_half_made_clones(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!clone_folder_name(it->path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

// Makes text fit to show by hiding where the runner keeps its files. A word that begins like a
// path or with the mirrors' root becomes "<path>" as a whole; in other words just the mirror names
// inside are replaced. The cutting characters are copied unchanged, so quotes around a path
// survive.
std::string Mirrors::shown(std::string_view text) const {
  std::vector<std::string> roots;
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(root_, ignored);
  if (!ignored) roots.push_back(absolute.string());
  roots.push_back(root_.string());
  const auto path_like = [&](std::string_view word) {
    if (word.starts_with('/') || word.starts_with("./") || word.starts_with("../")) return true;
    return std::ranges::any_of(roots, [&](const std::string& r) { return !r.empty() && word.starts_with(r); });
  };
  // Words are cut at blanks, quotes and brackets, which is how git quotes a path.
  constexpr std::string_view cuts = " \t\r\n'\"`()<>,";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // With no cut left, find_first_of gives npos, the largest value, and min turns it into the end
    // of the text.
    const auto end = std::min(text.find_first_of(cuts, at), text.size());
    if (end == at) {
      out.push_back(text[at++]);
      continue;
    }
    const auto word = text.substr(at, end - at);
    if (path_like(word)) {
      out += "<path>";
    } else {
      std::string kept(word);
      // Looks back 32 characters from each ".git" for a mirror's digits. With the hit at 40,
      // characters 8 to 43 are replaced, the hit moves back to 8 and the search goes on at 9,
      // inside the shorter replacement, so a name right behind it is still found.
      for (auto hit = kept.find(".git"); hit != std::string::npos; hit = kept.find(".git", hit + 1)) {
        if (hit >= 32 && mirror_name(std::string_view(kept).substr(hit - 32, 36))) {
          kept.replace(hit - 32, 36, "<mirror>");
          hit -= 32;
        }
      }
      out += kept;
    }
    at = end;
  }
  return out;
}

Mirrors::Mirrors(std::filesystem::path root, Reach reach, Options options, zarnet_platform::http::Client client)
    : root_(std::move(root)), reach_(std::move(reach)), options_(std::move(options)), client_(std::move(client)) {}

// Clears half-made clones before the Mirrors object exists, while no clone of this object can be
// running. A second runner on the same data folder would lose a clone in progress to this.
std::expected<std::shared_ptr<Mirrors>, zarnet_platform::Error> Mirrors::create(asio::any_io_executor executor,
                                                                                std::filesystem::path data,
                                                                                Reach reach, Options options) {
  auto client = zarnet_platform::http::Client::create(
      std::move(executor), {.user_agent = std::string(user_agent), .total_timeout = pull_request_time_limit});
  if (!client) return std::unexpected(client.error());
  auto root = std::move(data) / "git";
  remove_half_made_clones(root);
  return std::make_shared<Mirrors>(std::move(root), std::move(reach), std::move(options), std::move(*client));
}

std::expected<std::shared_ptr<Mirrors>, zarnet_platform::Error> Mirrors::create(asio::any_io_executor executor,
                                                                                std::filesystem::path data,
                                                                                Reach reach) {
  return create(std::move(executor), std::move(data), std::move(reach), Options{});
}

// Names the mirror by the first 16 bytes of a SHA-256, giving the 32 digits that mirror_name
// expects. The zero byte keeps agent "ab" with "c" apart from agent "a" with "bc". Two agents with
// the same remote therefore get separate mirrors, and a changed address starts a new one.
std::filesystem::path Mirrors::folder(std::string_view agent, const GitAccess& access) const {
  std::string keyed(agent);
  keyed.push_back('\0');
  keyed += access.url();
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(keyed.data(), keyed.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "zarnet-runner: SHA-256 is not available\n");
    std::abort();
  }
  return root_ / (zarnet_platform::hex::encode(std::span<const std::uint8_t>(digest.data(), 16)) + ".git");
}

// mutex_ guards the map just for the lookup; the returned mutex is what serialises work on a
// mirror. Callers share ownership, and the slot stays in the map, so later callers for the folder
// wait on the same mutex.
std::shared_ptr<zarnet_platform::async::Mutex> Mirrors::lock(const std::filesystem::path& folder) {
  const std::lock_guard guard(mutex_);
  auto& slot = locks_[folder];
  if (!slot) slot = std::make_shared<zarnet_platform::async::Mutex>();
  return slot;
}

namespace {

// Makes the folder and its missing parents, each readable by the runner's user only.
std::expected<void, Error> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    // A folder that already exists is accepted and keeps its mode; 0700 applies to those made
    // here.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    }
  }
  return {};
}

// Tells a finished mirror from a missing or broken one: clone renames a folder into place after
// git has succeeded, and fresh updates a mirror only if this holds.
bool has_head(const std::filesystem::path& folder) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(folder / "HEAD", ignored);
}

zarnet_platform::async::Blocking& file_threads() {
  // Never destroyed: a read still running at exit must not hold the process up.
  static auto* threads = new zarnet_platform::async::Blocking(2);
  return *threads;
}

// Reads a whole file into memory and then removes it; if the removal fails, the call fails too,
// although the bytes were read. It blocks, so bundle runs it on file_threads and not on the
// coroutine's executor.
std::expected<std::string, Error> take_file(const std::filesystem::path& path) {
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    // Read straight into the answer's own buffer: a bundle is as large as the
    // repository, and a copy through a small buffer would cost as much as the read.
    int failed = 0;
    // read may return less than was asked for, so this goes on until the room is full, the file
    // ends or a real error occurs. An interrupted call is simply repeated.
    const auto read_into = [&](char* data, std::size_t room) {
      std::size_t got = 0;
      while (got < room) {
        const auto n = ::read(fd, data + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    };
    struct stat info {};
    const std::size_t size = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // One byte more than the size: a file that grew meanwhile shows as a full buffer.
    std::size_t room = size + 1;
    for (;;) {
      const auto had = bytes.size();
      bytes.resize_and_overwrite(had + room, [&](char* data, std::size_t) { return had + read_into(data + had, room); });
      // A buffer that is not full means the end was reached. For a file of 1000 bytes the room is
      // 1001, 1000 are read and one pass is enough; had it grown, the loop would go on with at
      // least 65536 more bytes.
      if (failed != 0 || bytes.size() < had + room) break;
      room = std::max<std::size_t>(room, 1 << 16);
    }
    ::close(fd);
    if (failed != 0) return std::unexpected(io_error(std::error_code(failed, std::generic_category())));
  }
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed) return std::unexpected(io_error(removed));
  return bytes;
}

// "-- NAME-clone-XXXXXXXX": where a clone is made before it is renamed into place.
std::expected<std::string, Error> clone_name(const std::filesystem::path& folder) {
  // Six random bytes give the 12 digits that clone_folder_name looks for; changing either alone
  // would leave killed clones uncollected.
  std::array<std::uint8_t, 6> bytes{};
  if (auto filled = zarnet_platform::random_bytes(bytes); !filled) {
    return std::unexpected(Error{error::Kind::Io, filled.error().text()});
  }
  return fmt::format(".{}-clone-{}", folder.filename().string(), zarnet_platform::hex::encode(bytes));
}

}  // namespace

// Clones under a temporary name and renames the result, so a folder with the mirror's own name
// does not hold a clone that git was still writing. Call it with the mirror's lock held and after
// has_head has said no, because it deletes whatever is at the folder.
asio::awaitable<std::expected<void, Error>> Mirrors::clone(const std::filesystem::path& folder,
                                                           const GitAccess& access,
                                                           const std::vector<std::string>& settings) {
  std::error_code fs_error;
  // A folder without HEAD is what a killed clone of an older runner left.
  if (std::filesystem::exists(folder, fs_error)) {
    std::filesystem::remove_all(folder, fs_error);
    if (fs_error) co_return std::unexpected(io_error(fs_error));
  }
  if (auto made = make_private_folders(root_); !made) co_return std::unexpected(made.error());
  auto name = clone_name(folder);
  if (!name) co_return std::unexpected(name.error());
  const auto temporary = root_ / *name;
  // git runs in the root, so the temporary name can be relative. The "--" keeps an address that
  // starts with a dash from being read as an option.
  std::vector<std::string> args{"clone", "--mirror", "--quiet", "--", access.url(), *name};
  Run run{.limit = options_.git_limit, .settings = settings};
  auto cloned = co_await git(root_, access, std::move(args), std::move(run));
  if (cloned) {
    ::chmod(temporary.c_str(), 0700);
    // Both names lie in the same root, so the rename stays within one folder and needs no copying.
    std::filesystem::rename(temporary, folder, fs_error);
    if (fs_error) cloned = std::unexpected(io_error(fs_error));
  }
  // Covers a failed clone and a failed rename alike, and the first failure is what gets returned.
  if (!cloned) std::filesystem::remove_all(temporary, fs_error);
  co_return cloned;
}

// Guards against readers disagreeing about an address: check_reach judges the host our parser
// finds, while git parses the text again. An address that does not parse passes here and is left
// to check_reach.
std::expected<void, Error> plain_address(const GitAccess& access) {
  const auto& address = access.url();
  const bool odd = std::ranges::any_of(address, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
  if (odd) {
    return std::unexpected(
        unreachable(fmt::format("the address of {} holds a blank, a backslash or a control byte", access.name())));
  }
  // Read back as the reader writes it, or another reader could find another host in it.
  if (const auto parsed = url::parse(address); parsed && url::href(*parsed) != address) {
    return std::unexpected(unreachable(fmt::format("the address of {} is not in its canonical form", access.name())));
  }
  return {};
}

// Brings the mirror up to date and returns its folder with the pinned settings for further runs
// against the remote. The address is checked each time, for an existing mirror too, since the name
// may resolve differently now.
asio::awaitable<std::expected<Fresh, Error>> Mirrors::fresh(std::string agent, GitAccess access) {
  if (auto plain = plain_address(access); !plain) co_return std::unexpected(plain.error());
  auto reached = co_await check_reach(access.url(), reach_, options_.resolve);
  if (!reached) co_return std::unexpected(reached.error());
  Fresh mirror{.folder = folder(agent, access), .settings = pin_settings(*reached)};
  if (has_head(mirror.folder)) {
    // Deleting old lock files relies on the caller holding the mirror's lock and on the same
    // git_limit being given to the runs.
    remove_stale_locks(mirror.folder, options_.git_limit);
    std::vector<std::string> args{"remote", "update", "--prune"};
    Run run{.limit = options_.git_limit, .settings = mirror.settings};
    auto updated = co_await git(mirror.folder, access, std::move(args), std::move(run));
    if (!updated) co_return std::unexpected(updated.error());
    co_return mirror;
  }
  auto cloned = co_await clone(mirror.folder, access, mirror.settings);
  if (!cloned) co_return std::unexpected(cloned.error());
  co_return mirror;
}

asio::awaitable<std::expected<std::string, Error>> Mirrors::bundle(std::string agent, GitAccess access) {
  const auto mirror_lock = lock(folder(agent, access));
  // Held until the coroutine returns, which includes reading the file back. The bundle's file name
  // is the same on each call, so a second call on this mirror must not start before then.
  auto held = co_await mirror_lock->lock();
  auto mirror = co_await fresh(std::move(agent), access);
  if (!mirror) co_return std::unexpected(mirror.error());

  const auto file = mirror->folder / "zarnet-sandbox.bundle";
  // HEAD after the options: before them, git reads an unborn HEAD as a path and
  // refuses the options instead of saying that the bundle would be empty.
  std::vector<std::string> args{"bundle", "create", "--quiet", file.string(), "--branches", "--tags", "HEAD"};
  // Making a bundle reads the mirror alone and contacts no remote, so the pins are not passed.
  Run run{.limit = options_.git_limit};
  auto made = co_await git(mirror->folder, access, std::move(args), std::move(run));
  if (!made) {
    auto failure = made.error();
    if (failure.kind == error::Kind::Git && failure.detail.find("empty bundle") != std::string::npos) {
      failure.detail = "the repository is empty";
    }
    co_return std::unexpected(std::move(failure));
  }
  // The path is captured by copy because the function runs on another thread.
  auto read = [file] { return take_file(file); };
  co_return co_await file_threads().run(std::move(read));
}

}  // namespace zarnet_runner::git
