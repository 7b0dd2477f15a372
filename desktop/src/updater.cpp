/*
 * Looks for a newer release, downloads its package and puts the three programs in it in place of
 * the installed ones. The order is check(), download(), install(): the first leaves url_ and
 * signature_ for the second, which leaves the verified bytes in package_ for the third. The two
 * network steps block their caller while run() drives a coroutine on a local loop. cancel() may
 * come from another thread and reaches that loop through io_ and signal_, which cancel_mutex_
 * guards. Failures come back as text, not as exceptions meant for the caller.
 */
#include "zarnet/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet/config.hpp"
#include "zarnet/minisign.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_platform/json.hpp"

namespace zarnet::updates {

namespace asio = boost::asio;
namespace http = zarnet_platform::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view bad_manifest = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view not_https = "the update server named an address that is not HTTPS; updates come over HTTPS only";
constexpr std::string_view stalled = "the update download stalled";
constexpr std::string_view too_long = "the update download did not end within its time limit";
constexpr std::string_view cancelled = "the update check was cancelled";
// A package must hold exactly these names; the order is also the order in which they are
// installed.
constexpr std::array<std::string_view, 3> programs{"zarnet", "zarnet-runner", "zarnet-agent-host"};

struct Version {
  std::array<unsigned long, 3> numbers{};
  std::string pre;  // empty: a release
};

// Reads "v1.4.0-beta.2+55" as the numbers 1, 4, 0 with pre "beta.2". The v and the build part
// after + have no say in the order.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  // The pre-release part is cut off before the numbers are split, as it may hold dots of its own.
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // The number must fill the whole part, so "4x" is refused, as is the empty part in "1..2".
    if (part.empty() || std::from_chars(part.data(), part.data() + part.size(), v.numbers[i]).ptr != part.data() + part.size()) {
      return std::nullopt;
    }
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

http::Settings client_settings(const UpdaterSettings& s, bool limited) {
  http::Settings settings;
  settings.user_agent = fmt::format("zarnet/{}", s.current);
  // Signatures vouch for the bytes, not for which release is offered or when:
  // whoever holds a plain leg could hold back updates or offer an older release.
  settings.protocols = {"https"};
  settings.max_redirects = 5;
  // Only the manifest request gets a total limit here; download() measures its own waits.
  if (limited) settings.total_timeout = s.manifest_limit;
  return settings;
}

// The clients made here allow HTTPS alone, so a Protocol error, for example after a redirect, is
// told as an address that is not HTTPS.
std::string error_text(const zarnet_platform::Error& error) {
  if (error.kind == zarnet_platform::error::Kind::Protocol) return std::string(not_https);
  return error.text();
}

bool https(std::string_view url) {
  return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// One program's new bytes written beside it, synced: the name of the new file.
std::expected<std::string, std::string> stage(const fs::path& target, const std::string& bytes) {
  // The new file must be in the target's own folder, since a rename works only within one file
  // system. For zarnet the pattern is ".zarnet.update-XXXXXX", and mkostemp writes the real ending
  // into name.
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", target.filename().string(), std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
    // broken off by a signal is tried again.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // mkostemp makes the file 0600, so it must be made executable. The sync comes before any rename,
  // so that a crash afterwards does not leave a program's name on missing data.
  const bool ok = written == bytes.size() && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // Kept now, because close and unlink may change errno before the message is made.
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.filename().string(), std::strerror(err)));
  }
  return name;
}

// The three programs as the package holds them, each read with its bound and all
// of them with theirs while they unpack.
std::expected<std::map<std::string, std::string>, std::string> unpack(const std::string& package,
                                                                      const UpdaterSettings& settings) {
  archive* reader = archive_read_new();
  // Only gzip and tar are switched on, so a package in another format is refused.
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  std::map<std::string, std::string> files;
  // Empty means no failure so far. Failures set it and break instead of returning, so that every
  // path reaches archive_read_free.
  std::string fault;
  std::uint64_t whole = 0;
  if (archive_read_open_memory(reader, package.data(), package.size()) != ARCHIVE_OK) {
    fault = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "not a gzip tar";
  }
  archive_entry* entry = nullptr;
  while (fault.empty()) {
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      fault = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable";
      break;
    }
    std::string name = archive_entry_pathname(entry);
    // Tar files made from "." name their entries "./zarnet" and open with a folder "./", which
    // becomes an empty name and is skipped below.
    if (name.starts_with("./")) name.erase(0, 2);
    if (archive_entry_filetype(entry) == AE_IFDIR && (name.empty() || name == ".")) continue;
    const bool known = std::find(programs.begin(), programs.end(), name) != programs.end();
    // The whole name must match, so an entry with a folder in its path is refused, as are links
    // and a program that comes twice.
    if (!known || archive_entry_filetype(entry) != AE_IFREG || files.contains(name)) {
      fault = fmt::format("the package holds {}, which is not one of its three programs", name);
      break;
    }
    std::string bytes;
    std::array<char, 65536> buffer;
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader, buffer.data(), buffer.size())) > 0) {
      const auto length = static_cast<std::uint64_t>(n);
      // Checked before the bytes are added, so a small package that unpacks to a huge size is
      // stopped before it fills memory.
      if (bytes.size() + length > settings.program_limit) {
        // The shift by 20 turns bytes into MiB: 268435456 becomes 256.
        fault = fmt::format("{} unpacks to over {} MiB", name, settings.program_limit >> 20);
        break;
      }
      if (whole + length > settings.unpacked_limit) {
        fault = fmt::format("its programs unpack to over {} MiB", settings.unpacked_limit >> 20);
        break;
      }
      whole += length;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Here n is negative only when the read itself failed; a limit breaks out with n above zero,
    // and its message is kept.
    if (fault.empty() && n < 0) {
      fault = archive_error_string(reader) != nullptr ? archive_error_string(reader) : "unreadable";
    }
    files[name] = std::move(bytes);
  }
  archive_read_free(reader);
  if (!fault.empty()) return std::unexpected(fmt::format("the update package is unreadable: {}", fault));
  // Each name in files is known and appears once, so an equal count means that all three are
  // there.
  if (files.size() != programs.size()) return std::unexpected(std::string("the update package lacks one of its programs"));
  return files;
}

// Each new file is written beside its program before any takes a place; each old
// program keeps a second name until all three are in, so that a failure part way
// puts back every one already replaced.
std::expected<void, std::string> put_in_place(const std::map<std::string, std::string>& files,
                                              const UpdaterSettings& settings) {
  // How far one program has come; undo reads from this what it must take back.
  struct Step {
    fs::path target;
    std::string staged;
    std::string kept;  // the old program's second name; empty: there was none
    bool replaced = false;
  };
  std::vector<Step> steps;
  // Goes backwards through the steps. A replaced program gets its old file back, or is removed if
  // there was none; one not yet replaced loses its staged file and second name. If the second
  // rename fails, the first program is restored and the other two keep their old files.
  const auto undo = [&](std::string failure) -> std::expected<void, std::string> {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      if (step->replaced) {
        if (!step->kept.empty()) {
          settings.rename(step->kept.c_str(), step->target.c_str());
        } else {
          ::unlink(step->target.c_str());
        }
      } else {
        ::unlink(step->staged.c_str());
        if (!step->kept.empty()) ::unlink(step->kept.c_str());
      }
    }
    return std::unexpected(std::move(failure));
  };
  for (const auto name : programs) {
    const fs::path target = settings.folder / name;
    auto staged = stage(target, files.at(std::string(name)));
    if (!staged) return undo(staged.error());
    // Added only after staging succeeded; stage() removes its own file when it fails.
    steps.push_back({target, std::move(*staged)});
  }
  for (auto& step : steps) {
    // No program stands there yet, so kept stays empty and undo will remove the new file rather
    // than look for an old one.
    if (::access(step.target.c_str(), F_OK) != 0) continue;
    // A leftover from an earlier run is removed first, because link fails when the name exists. A
    // hard link leaves the target where it is, so there is no moment without a program.
    const std::string kept = (step.target.parent_path() / ("." + step.target.filename().string() + ".previous")).string();
    ::unlink(kept.c_str());
    if (::link(step.target.c_str(), kept.c_str()) != 0) {
      return undo(fmt::format("cannot install {}: {}", step.target.filename().string(), std::strerror(errno)));
    }
    step.kept = kept;
  }
  for (auto& step : steps) {
    // Replaces the target in one step; a process already running the old program keeps its old
    // file.
    if (settings.rename(step.staged.c_str(), step.target.c_str()) != 0) {
      return undo(fmt::format("cannot install {}: {}", step.target.filename().string(), std::strerror(errno)));
    }
    step.replaced = true;
  }
  // From here on nothing can be put back, so this waits until all three renames are done.
  for (const auto& step : steps) {
    if (!step.kept.empty()) ::unlink(step.kept.c_str());
  }
  return {};
}

}  // namespace

// A version that cannot be read on either side counts as not newer, so nothing is installed on a
// guess.
bool newer(std::string_view offered, std::string_view current) {
  const auto a = parse_version(offered);
  const auto b = parse_version(current);
  if (!a || !b) return false;
  // Compared number by number, from the left: 1.10.0 is above 1.9.3, which a comparison as text
  // would get wrong.
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  // With equal numbers a release beats its pre-releases: 2.0.0 is newer than 2.0.0-rc.1.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  // Compared as plain text, so "rc.2" comes after "rc.1"; equal texts are not newer.
  return a->pre > b->pre;
}

// Runs one coroutine to its end on an io_context of this thread, which cancel()
// can reach from another.
template <class T>
T HttpUpdater::run(std::function<asio::awaitable<T>(asio::any_io_executor)> make) {
  asio::io_context io;
  asio::cancellation_signal signal;
  {
    // The flag is read and the pointers set under one lock, so a cancel() either is seen here or
    // finds the loop to post to.
    std::lock_guard lock(cancel_mutex_);
    if (cancelled_) return T(std::unexpected(std::string(cancelled)));
    io_ = &io;
    signal_ = &signal;
  }
  std::optional<T> result;
  // Binding the slot to the handler lets the signal reach the coroutine. If the coroutine throws,
  // result stays empty and becomes a general failure below.
  asio::co_spawn(io, make(io.get_executor()), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T value) {
    if (!e) result = std::move(value);
  }));
  io.run();
  {
    // The pointers are cleared before the loop and the signal go out of scope, so a late cancel()
    // cannot post to a loop that is gone.
    std::lock_guard lock(cancel_mutex_);
    io_ = nullptr;
    signal_ = nullptr;
    // A cancel that came while the work was ending still wins over its result.
    if (cancelled_) return T(std::unexpected(std::string(cancelled)));
  }
  if (!result) return T(std::unexpected(std::string("the update check failed")));
  return std::move(*result);
}

void HttpUpdater::cancel() {
  std::lock_guard lock(cancel_mutex_);
  // Set even when nothing runs, and no method here clears it, so each later run() ends at once as
  // cancelled.
  cancelled_ = true;
  // Emitted on the loop's own thread, as the signal must be; the loop outlives
  // what it runs, and the signal lives as long as the loop runs.
  if (io_ != nullptr) asio::post(*io_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

std::expected<std::optional<Found>, std::string> HttpUpdater::check() {
  using Result = std::expected<std::optional<Found>, std::string>;
  if (!https(settings_.endpoint)) return Result(std::unexpected(std::string(not_https)));
  auto answer = run<std::expected<http::Response, std::string>>(
      [this](asio::any_io_executor executor) -> asio::awaitable<std::expected<http::Response, std::string>> {
        auto client = http::Client::create(executor, client_settings(settings_, true));
        if (!client) co_return std::unexpected(error_text(client.error()));
        http::Request request("GET", settings_.endpoint, {{"Accept", "application/json"}});
        request.body_limit = max_manifest;  // read no further: a longer one is refused
        auto response = co_await client->request(std::move(request));
        if (!response) co_return std::unexpected(error_text(response.error()));
        co_return std::move(*response);
      });
  if (!answer) return Result(std::unexpected(answer.error()));
  // truncated means the body went over max_manifest; a cut manifest is refused rather than parsed.
  if (answer->status < 200 || answer->status > 299 || answer->truncated) {
    return Result(std::unexpected(std::string(bad_manifest)));
  }
  const auto parsed = zarnet_platform::json::parse(answer->body);
  if (!parsed) return Result(std::unexpected(std::string(bad_manifest)));
  const nlohmann::json& manifest = *parsed;
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return Result(std::unexpected(std::string(bad_manifest)));
  }
  const std::string version = manifest["version"];
  // Address and signature may stand at the top of the manifest or under this platform's key; the
  // platform's own entry is preferred.
  const nlohmann::json* place = &manifest;
  if (manifest.contains("platforms") && manifest["platforms"].is_object() &&
      manifest["platforms"].contains(std::string(platform_key))) {
    place = &manifest["platforms"][std::string(platform_key)];
  }
  if (!place->is_object() || !place->contains("url") || !(*place)["url"].is_string() || !place->contains("signature") ||
      !(*place)["signature"].is_string()) {
    return Result(std::unexpected(std::string(bad_manifest)));
  }
  // Without this test an unreadable version would look like "no update", because newer() gives
  // false for it.
  if (!parse_version(version)) return Result(std::unexpected(std::string(bad_manifest)));
  // An empty optional is a success: the server answered, and there is nothing newer.
  if (!newer(version, settings_.current)) return Result(std::optional<Found>());
  if (!https((*place)["url"].get<std::string>())) return Result(std::unexpected(std::string(not_https)));
  // Remembered for download(), which gets only the version in Found.
  url_ = (*place)["url"];
  signature_ = (*place)["signature"];
  return Result(std::optional(Found{version}));
}

std::expected<void, std::string> HttpUpdater::download(
    const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) {
  // Emptied first, so that after a failed download install() does not find the package of an
  // earlier one.
  package_.clear();
  auto got = run<std::expected<std::string, std::string>>(
      [&](asio::any_io_executor executor) -> asio::awaitable<std::expected<std::string, std::string>> {
        const auto deadline = std::chrono::steady_clock::now() + settings_.download_limit;
        // Each wait ends at the stall limit or at the deadline, whichever comes first.
        const auto limit = [&] {
          const auto left = deadline - std::chrono::steady_clock::now();
          // With a stall limit of 30 seconds and 10 seconds left, the wait is 10. The max turns a
          // deadline already past into a wait of zero instead of a negative one.
          return std::min<std::chrono::steady_clock::duration>(settings_.stall_limit, std::max(left, {}));
        };
        const auto late = [&] {
          // A timeout alone does not say which limit ended the wait, so the clock decides the
          // message.
          return std::string(std::chrono::steady_clock::now() >= deadline ? too_long : stalled);
        };
        auto client = http::Client::create(executor, client_settings(settings_, false));
        if (!client) co_return std::unexpected(error_text(client.error()));
        http::Request request("GET", url_, {{"Accept", "application/octet-stream"}});
        auto opened = co_await zarnet_platform::async::timeout(limit(), client->open(std::move(request)));
        // There are two layers: the outer one is empty when the wait ran out, the inner one holds
        // the client's own error.
        if (!opened) co_return std::unexpected(late());
        if (!*opened) co_return std::unexpected(error_text(opened->error()));
        auto& stream = **opened;
        const unsigned status = stream.head().status;
        if (status < 200 || status > 299) {
          co_return std::unexpected(fmt::format("`Download request failed with status: {}`", http::status_text(status)));
        }
        std::optional<std::uint64_t> total;
        if (auto length = stream.head().header("Content-Length")) {
          std::uint64_t value = 0;
          // A length that cannot be read leaves total empty, and chunk then reports progress
          // without a known end.
          if (std::from_chars(length->data(), length->data() + length->size(), value).ec == std::errc{}) total = value;
        }
        const std::uint64_t most = settings_.package_limit;
        const std::string oversized = fmt::format("the update package is over {} MiB", most >> 20);
        // Refuses early when the server gives the size; the loop below still counts, as the header
        // may be absent or wrong.
        if (total && *total > most) co_return std::unexpected(oversized);
        std::string bytes;
        while (true) {
          auto piece = co_await zarnet_platform::async::timeout(limit(), stream.next());
          if (!piece) co_return std::unexpected(late());
          if (!*piece) co_return std::unexpected(error_text(piece->error()));
          // An empty piece marks the end of the body.
          if ((*piece)->empty()) break;
          if (bytes.size() + (*piece)->size() > most) co_return std::unexpected(oversized);
          bytes += **piece;
          // Gets the size of this piece, not the sum so far, and runs on the thread that called
          // download().
          chunk((*piece)->size(), total);
        }
        co_return bytes;
      });
  if (!got) return std::unexpected(got.error());
  // The signature covers the whole package, so it is checked after the last piece and before
  // anything is kept.
  auto key = minisign::PublicKey::parse(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  const std::span data(reinterpret_cast<const std::uint8_t*>(got->data()), got->size());
  auto signed_version = minisign::verify(*key, signature_, data);
  if (!signed_version) return std::unexpected(signed_version.error());
  // A good signature alone does not tie the package to the offer: one signed for 1.2.0 but
  // announced as 1.9.0 is refused here when the configuration asks for it.
  if (config::updater_require_signed_version && *signed_version != update.version) {
    return std::unexpected(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response "
        "may have been tampered with to force installing a different release.",
        *signed_version, update.version));
  }
  // Reached only after the checks above, so install() works on bytes whose signature held.
  package_ = std::move(*got);
  return {};
}

std::expected<void, std::string> HttpUpdater::install() {
  // All of it read first: no program is touched unless the whole package is sound.
  auto files = unpack(package_, settings_);
  if (!files) return std::unexpected(files.error());
  return put_in_place(*files, settings_);
}

}  // namespace zarnet::updates
