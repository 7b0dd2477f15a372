#pragma once

// The updater of the update checks: the release manifest over HTTPS, the package
// streamed and verified with minisign before anything of it is used, and its three
// programs put in place of the installed ones.
//
//   zarnet::updates::HttpUpdater updater({.endpoint = url, .pubkey = key, .current = "0.3.2",
//                                          .folder = program_folder});
//   auto found = updater.check();                 // nothing: no newer version
//   updater.download(*found->…, on_chunk);        // verified
//   updater.install();                            // zarnet, zarnet-runner, zarnet-agent-host
//   updater.cancel();                             // from another thread: the wait ends now
//
// The manifest names the package per platform ("platforms" → "linux-x86_64" → "url"
// and "signature") or at its top level. The signature must have been made for the
// version the manifest announces. Every address, the redirects' too, is HTTPS. A
// package over 256 MiB (the default limit), announced or received, fails; so does a
// manifest request that takes over 30 s in all, a manifest over 1 MiB, a download
// that receives nothing for 30 s or has not ended after 10 minutes, and a package
// whose programs unpack to more than their bounds. The three programs are put in
// place as one: each new file is written beside its program first, and if one
// cannot take its program's place, those already replaced are put back.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "zarnet/updates.hpp"

namespace zarnet::updates {

inline constexpr std::string_view platform_key = "linux-x86_64";
inline constexpr std::uint64_t max_package = 256ull << 20;
// The release manifest is a few hundred bytes; this leaves room for long notes.
inline constexpr std::size_t max_manifest = 1u << 20;
// The whole download, however steadily it trickles in.
inline constexpr std::chrono::minutes download_deadline{10};
// Each program as it unpacks, and the three together: a package of a few MiB can
// hold gigabytes of zeros.
inline constexpr std::uint64_t max_program = 256ull << 20;
inline constexpr std::uint64_t max_unpacked = 512ull << 20;

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;   // Base64 of a minisign public-key file
  std::string current;  // this program's version
  std::filesystem::path folder;  // where the programs are installed
  std::chrono::milliseconds manifest_limit{30000};
  std::chrono::milliseconds stall_limit{30000};
  std::uint64_t package_limit = max_package;
  std::chrono::milliseconds download_limit = download_deadline;
  std::uint64_t program_limit = max_program;
  std::uint64_t unpacked_limit = max_unpacked;
  // How a file takes another's place (the tests make one of them fail).
  std::function<int(const char*, const char*)> rename = ::rename;
};

// Whether `offered` is a newer semantic version than `current`.
bool newer(std::string_view offered, std::string_view current);

class HttpUpdater final : public Updater {
 public:
  explicit HttpUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::expected<std::optional<Found>, std::string> check() override;
  std::expected<void, std::string> download(
      const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) override;
  std::expected<void, std::string> install() override;
  void cancel() override;

 private:
  template <class T>
  T run(std::function<boost::asio::awaitable<T>(boost::asio::any_io_executor)> make);

  UpdaterSettings settings_;
  std::mutex cancel_mutex_;
  bool cancelled_ = false;
  // The loop of the request under way and the signal that cancels it.
  boost::asio::io_context* io_ = nullptr;
  boost::asio::cancellation_signal* signal_ = nullptr;
  std::string url_;
  std::string signature_;
  std::string package_;
};

}  // namespace zarnet::updates
