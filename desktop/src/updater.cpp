#include "zarnet/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet/config.hpp"
#include "zarnet/minisign.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/http.hpp"

namespace zarnet::updates {

namespace asio = boost::asio;
namespace http = zarnet_platform::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view bad_manifest = "Could not fetch a valid release JSON from the remote";
constexpr std::array<std::string_view, 3> programs{"zarnet", "zarnet-runner", "zarnet-agent-host"};

struct Version {
  std::array<unsigned long, 3> numbers{};
  std::string pre;  // empty: a release
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || std::from_chars(part.data(), part.data() + part.size(), v.numbers[i]).ptr != part.data() + part.size()) {
      return std::nullopt;
    }
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

// Runs one coroutine to its end on an io_context of this thread.
template <class T>
T run(std::function<asio::awaitable<T>(asio::any_io_executor)> make) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
    if (!e) result = std::move(value);
  });
  io.run();
  if (!result) return T(std::unexpected(std::string("the update check failed")));
  return std::move(*result);
}

http::Settings client_settings(const UpdaterSettings& s, bool limited) {
  http::Settings settings;
  settings.user_agent = fmt::format("zarnet/{}", s.current);
  settings.protocols = {"https", "http"};
  settings.max_redirects = 5;
  if (limited) settings.total_timeout = s.manifest_limit;
  return settings;
}

std::string error_text(const zarnet_platform::Error& error) { return error.text(); }

// Writes a file beside the old one, synced, then moves it over the old one.
std::expected<void, std::string> replace(const fs::path& target, const std::string& bytes) {
  const std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  std::string name = tmp;
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", target.filename().string(), std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == bytes.size() && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(name.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot install {}: {}", target.filename().string(), std::strerror(err)));
  }
  return {};
}

}  // namespace

bool newer(std::string_view offered, std::string_view current) {
  const auto a = parse_version(offered);
  const auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return a->pre > b->pre;
}

std::expected<std::optional<Found>, std::string> HttpUpdater::check() {
  using Result = std::expected<std::optional<Found>, std::string>;
  auto answer = run<std::expected<http::Response, std::string>>(
      [this](asio::any_io_executor executor) -> asio::awaitable<std::expected<http::Response, std::string>> {
        auto client = http::Client::create(executor, client_settings(settings_, true));
        if (!client) co_return std::unexpected(error_text(client.error()));
        http::Request request("GET", settings_.endpoint, {{"Accept", "application/json"}});
        auto response = co_await client->request(std::move(request));
        if (!response) co_return std::unexpected(error_text(response.error()));
        co_return std::move(*response);
      });
  if (!answer) return Result(std::unexpected(answer.error()));
  if (answer->status < 200 || answer->status > 299) return Result(std::unexpected(std::string(bad_manifest)));
  const auto manifest = nlohmann::json::parse(answer->body, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return Result(std::unexpected(std::string(bad_manifest)));
  }
  const std::string version = manifest["version"];
  const nlohmann::json* place = &manifest;
  if (manifest.contains("platforms") && manifest["platforms"].is_object() &&
      manifest["platforms"].contains(std::string(platform_key))) {
    place = &manifest["platforms"][std::string(platform_key)];
  }
  if (!place->is_object() || !place->contains("url") || !(*place)["url"].is_string() || !place->contains("signature") ||
      !(*place)["signature"].is_string()) {
    return Result(std::unexpected(std::string(bad_manifest)));
  }
  if (!parse_version(version)) return Result(std::unexpected(std::string(bad_manifest)));
  if (!newer(version, settings_.current)) return Result(std::optional<Found>());
  url_ = (*place)["url"];
  signature_ = (*place)["signature"];
  return Result(std::optional(Found{version}));
}

std::expected<void, std::string> HttpUpdater::download(
    const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) {
  package_.clear();
  auto got = run<std::expected<std::string, std::string>>(
      [&](asio::any_io_executor executor) -> asio::awaitable<std::expected<std::string, std::string>> {
        auto client = http::Client::create(executor, client_settings(settings_, false));
        if (!client) co_return std::unexpected(error_text(client.error()));
        http::Request request("GET", url_, {{"Accept", "application/octet-stream"}});
        auto opened = co_await zarnet_platform::async::timeout(settings_.stall_limit, client->open(std::move(request)));
        if (!opened) co_return std::unexpected(std::string("the update download stalled"));
        if (!*opened) co_return std::unexpected(error_text(opened->error()));
        auto& stream = **opened;
        const unsigned status = stream.head().status;
        if (status < 200 || status > 299) {
          co_return std::unexpected(fmt::format("`Download request failed with status: {}`", http::status_text(status)));
        }
        std::optional<std::uint64_t> total;
        if (auto length = stream.head().header("Content-Length")) {
          std::uint64_t value = 0;
          if (std::from_chars(length->data(), length->data() + length->size(), value).ec == std::errc{}) total = value;
        }
        const std::uint64_t limit = settings_.package_limit;
        const std::string oversized = fmt::format("the update package is over {} MiB", limit >> 20);
        if (total && *total > limit) co_return std::unexpected(oversized);
        std::string bytes;
        while (true) {
          auto piece = co_await zarnet_platform::async::timeout(settings_.stall_limit, stream.next());
          if (!piece) co_return std::unexpected(std::string("the update download stalled"));
          if (!*piece) co_return std::unexpected(error_text(piece->error()));
          if ((*piece)->empty()) break;
          if (bytes.size() + (*piece)->size() > limit) co_return std::unexpected(oversized);
          bytes += **piece;
          chunk((*piece)->size(), total);
        }
        co_return bytes;
      });
  if (!got) return std::unexpected(got.error());
  auto key = minisign::PublicKey::parse(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  const std::span data(reinterpret_cast<const std::uint8_t*>(got->data()), got->size());
  auto signed_version = minisign::verify(*key, signature_, data);
  if (!signed_version) return std::unexpected(signed_version.error());
  if (config::updater_require_signed_version && *signed_version != update.version) {
    return std::unexpected(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response "
        "may have been tampered with to force installing a different release.",
        *signed_version, update.version));
  }
  package_ = std::move(*got);
  return {};
}

std::expected<void, std::string> HttpUpdater::install() {
  // Read all of it first: nothing is written unless the whole package is sound.
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  std::map<std::string, std::string> files;
  std::string fault;
  if (archive_read_open_memory(reader, package_.data(), package_.size()) != ARCHIVE_OK) {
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
    if (name.starts_with("./")) name.erase(0, 2);
    if (archive_entry_filetype(entry) == AE_IFDIR && (name.empty() || name == ".")) continue;
    const bool known = std::find(programs.begin(), programs.end(), name) != programs.end();
    if (!known || archive_entry_filetype(entry) != AE_IFREG || files.contains(name)) {
      fault = fmt::format("the package holds {}, which is not one of its three programs", name);
      break;
    }
    std::string bytes;
    std::array<char, 65536> buffer;
    for (la_ssize_t n; (n = archive_read_data(reader, buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), static_cast<std::size_t>(n));
    files[name] = std::move(bytes);
  }
  archive_read_free(reader);
  if (!fault.empty()) return std::unexpected(fmt::format("the update package is unreadable: {}", fault));
  if (files.size() != programs.size()) return std::unexpected(std::string("the update package lacks one of its programs"));
  for (const auto& [name, bytes] : files) {
    if (auto done = replace(settings_.folder / name, bytes); !done) return done;
  }
  return {};
}

}  // namespace zarnet::updates
