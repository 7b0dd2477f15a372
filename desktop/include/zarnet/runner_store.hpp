#pragma once

// The saved personal runners: one record per runner the user has started, kept as
// one JSON item `personal-runners` in the keychain vault (never in a file), so the
// runners start again with the program.
//
//   auto [key, server] = zarnet::runner::key_of("https://chat.example/", "alice");
//   auto saved = zarnet::runner::load(vault);          // key → record, in key order
//   (*saved)[key] = {server, "alice", token, id};
//   zarnet::runner::save(vault, *saved);

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "zarnet/keys.hpp"

namespace zarnet::runner {

struct RunnerConfig {
  std::string server;   // without trailing "/"
  std::string account;  // as the page gave it
  std::string token;    // the runner's bearer token
  std::string id;       // its folder: 32 lower-case hex digits
  friend bool operator==(const RunnerConfig&, const RunnerConfig&) = default;
};

// Ordered by the keys' bytes.
using SavedSet = std::map<std::string, RunnerConfig>;

// The runner key (the server without trailing slashes, a line feed, the account)
// and the trimmed server.
std::pair<std::string, std::string> key_of(std::string_view server, std::string_view account);

// The saved set; errors are the vault's own texts, or "the saved runners are
// unreadable: …" for an item that is not a saved set.
std::expected<SavedSet, std::string> load(keys::Vault& vault);

// The set written whole; an empty set removes the item.
std::expected<void, std::string> save(keys::Vault& vault, const SavedSet& saved);

// The stored form of a set: one compact JSON object.
std::expected<std::string, std::string> encode(const SavedSet& saved);
std::expected<SavedSet, std::string> decode(std::string_view text);

}  // namespace zarnet::runner
