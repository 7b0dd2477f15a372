#pragma once

// The device keys of the user's accounts and the store that keeps them: the vault
// of the program's secrets in the system's credential store (the Secret Service),
// and `Keys`, the signing keys held in memory by name.
//
//   zarnet::keys::Keys keys(std::make_unique<zarnet::keys::SystemVault>());
//   auto made = keys.generate();                      // {"new:…", public key}
//   keys.keep(made->name, "alice@team");              // into the credential store
//   auto signature = keys.sign("alice@team", bytes);
//
// A secret never leaves the program: callers see public keys and signatures. A key
// is read from the store at most once per run; one mutex guards the held keys and
// stays locked while the store answers a load or a keep, so key commands wait for
// each other then.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet_proto/keys.hpp"

namespace zarnet::keys {

// The service of every item of the program in the credential store.
inline constexpr std::string_view service = "com.zarnet.desktop";
// The account of the saved runners' item, which never names a device key.
inline constexpr std::string_view runners_account = "personal-runners";

enum class KeyErrorKind { Store, Random, BadKey, NoSuchKey };

struct KeyErrorInfo {
  KeyErrorKind kind;
  std::string_view text;  // "{}" stands for what the error carries
};

inline constexpr std::array<KeyErrorInfo, 4> key_errors{{
    {KeyErrorKind::Store, "the credential store of the system: {}"},
    {KeyErrorKind::Random, "no randomness from the system"},
    {KeyErrorKind::BadKey, "the stored key is not a valid key: {}"},
    {KeyErrorKind::NoSuchKey, "no such key"},
}};

struct KeyError {
  KeyErrorKind kind;
  std::string carried;  // the store's description, or the protocol error's text
  std::string text() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// The program's secrets by account name; values are bytes, stored as given.
class Vault {
 public:
  virtual ~Vault() = default;
  // The item's value, or nothing when there is no item.
  virtual std::expected<std::optional<Bytes>, KeyError> get(std::string_view account) = 0;
  virtual std::expected<void, KeyError> set(std::string_view account, std::span<const std::uint8_t> value) = 0;
  // Removing an account without an item succeeds.
  virtual std::expected<void, KeyError> remove(std::string_view account) = 0;
};

// The vault on the Secret Service: items of the default collection with the
// attributes service = "com.zarnet.desktop" and account, the raw bytes as the
// secret. The first call of the process reaches the service; its failure is kept
// for the run.
class SystemVault final : public Vault {
 public:
  std::expected<std::optional<Bytes>, KeyError> get(std::string_view account) override;
  std::expected<void, KeyError> set(std::string_view account, std::span<const std::uint8_t> value) override;
  std::expected<void, KeyError> remove(std::string_view account) override;
};

struct NewKey {
  std::string name;  // "new:" and 32 lower-case hex digits
  std::array<std::uint8_t, 32> public_key;
};

class Keys {
 public:
  explicit Keys(std::unique_ptr<Vault> vault) : vault_(std::move(vault)) {}

  // The public key held or stored under the name, which is then held; nothing when
  // there is none.
  std::expected<std::optional<Bytes>, KeyError> load(const std::string& name);

  std::expected<NewKey, KeyError> generate();
  std::expected<void, KeyError> keep(const std::string& name, const std::string& account);
  std::expected<zarnet_proto::keys::Signature, KeyError> sign(const std::string& name,
                                                              std::span<const std::uint8_t> message);
  std::expected<void, KeyError> remove(const std::string& account);

 private:
  // A key in memory with the 32 bytes it was made from, both wiped when dropped.
  struct Held {
    Held(zarnet_proto::keys::SigningKey made, std::span<const std::uint8_t, 32> bytes);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    zarnet_proto::keys::SigningKey key;
    std::array<std::uint8_t, 32> secret;
  };

  std::expected<std::optional<Bytes>, KeyError> load_locked(const std::string& name);

  std::unique_ptr<Vault> vault_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Held>> held_;
};

}  // namespace zarnet::keys
