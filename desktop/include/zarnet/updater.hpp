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
//
// The manifest names the package per platform ("platforms" → "linux-x86_64" → "url"
// and "signature") or at its top level. The signature must have been made for the
// version the manifest announces. A package over 256 MiB (the default limit),
// announced or received, fails; so does a manifest request that takes over 30 s in
// all and a download that receives nothing for 30 s.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zarnet/updates.hpp"

namespace zarnet::updates {

inline constexpr std::string_view platform_key = "linux-x86_64";
inline constexpr std::uint64_t max_package = 256ull << 20;

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;   // Base64 of a minisign public-key file
  std::string current;  // this program's version
  std::filesystem::path folder;  // where the programs are installed
  std::chrono::milliseconds manifest_limit{30000};
  std::chrono::milliseconds stall_limit{30000};
  std::uint64_t package_limit = max_package;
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

 private:
  UpdaterSettings settings_;
  std::string url_;
  std::string signature_;
  std::string package_;
};

}  // namespace zarnet::updates
