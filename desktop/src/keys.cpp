/*
 * Holds Ed25519 signing keys in memory under names and keeps their secrets in the desktop's Secret
 * Service. A new key starts under a temporary "new:" name; keep writes its secret to the vault and
 * moves it to an account name, and load or sign later brings it back from there on first use.
 * Callers get public bytes and signatures, while the secret stays in the held entry. The map of
 * held keys is guarded by one mutex, and errors carry a kind that selects their text from a table.
 */
#include "zarnet/keys.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "zarnet_platform/random.hpp"

namespace zarnet::keys {

namespace {

// KeyError::text uses the kind's number as the row index, so row i must hold the kind numbered i;
// otherwise an error would show another one's text.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < key_errors.size(); ++i) {
    if (static_cast<std::size_t>(key_errors[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_in_order(), "the key errors must be listed in declaration order");

// Items are found by their attributes alone, whoever made them.
const SecretSchema* schema() {
  static const SecretSchema schema{
      "com.zarnet.desktop.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error: the message is copied before the error is freed.
KeyError store_error(GError* error) {
  KeyError out{KeyErrorKind::Store, error != nullptr ? error->message : "unknown failure"};
  if (error != nullptr) g_error_free(error);
  return out;
}

// Reaching the Secret Service, once per process; its outcome stays.
const std::optional<std::string>& setup_failure() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
      failure = error != nullptr ? error->message : "no secret service";
      g_clear_error(&error);
      return;
    }
    g_object_unref(service);
  });
  return failure;
}

std::expected<void, KeyError> ready() {
  if (const auto& failure = setup_failure()) return std::unexpected(KeyError{KeyErrorKind::Store, *failure});
  return {};
}

std::array<std::uint8_t, 32> public_bytes(const zarnet_proto::keys::SigningKey& key) {
  const auto bytes = key.public_key().to_bytes();
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

Bytes to_vector(const std::array<std::uint8_t, 32>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// The first "{}" in the row's text gives way to the carried detail: for "a{}b" and "x", at is 1,
// so the parts are "a", "x" and the rest from 3, giving "axb". A row without "{}" drops the
// detail.
std::string KeyError::text() const {
  const auto& info = key_errors[static_cast<std::size_t>(kind)];
  const auto at = info.text.find("{}");
  if (at == std::string_view::npos) return std::string(info.text);
  return fmt::format("{}{}{}", info.text.substr(0, at), carried, info.text.substr(at + 2));
}

std::expected<std::optional<Bytes>, KeyError> SystemVault::get(std::string_view account) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  const std::string name(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                          std::string(service).c_str(), "account", name.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(store_error(error));
  // No value and no error means that no such item exists, which callers must be able to tell from
  // a failed lookup.
  if (value == nullptr) return std::optional<Bytes>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  secret_value_unref(value);
  return std::optional<Bytes>(std::move(bytes));
}

std::expected<void, KeyError> SystemVault::set(std::string_view account, std::span<const std::uint8_t> bytes) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  const std::string name(account);
  const std::string label = fmt::format("{} ({})", service, name);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                        "application/octet-stream");
  GError* error = nullptr;
  // An item with the same two attributes is updated rather than joined by a second one.
  secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                    "service", std::string(service).c_str(), "account", name.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) return std::unexpected(store_error(error));
  return {};
}

std::expected<void, KeyError> SystemVault::remove(std::string_view account) {
  if (auto ok = ready(); !ok) return std::unexpected(ok.error());
  const std::string name(account);
  GError* error = nullptr;
  // Clearing an item that does not exist sets no error, so removing an absent account succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", std::string(service).c_str(), "account", name.c_str(),
                             nullptr);
  if (error != nullptr) return std::unexpected(store_error(error));
  return {};
}

// The raw secret is kept beside the key because keep has to hand those bytes to the vault.
Keys::Held::Held(zarnet_proto::keys::SigningKey made, std::span<const std::uint8_t, 32> bytes) : key(std::move(made)) {
  std::copy(bytes.begin(), bytes.end(), secret.begin());
}

// Unlike a plain memset on a dying object, this wipe is not optimised away.
Keys::Held::~Held() { OPENSSL_cleanse(secret.data(), secret.size()); }

// The caller must hold mutex_. A held key is answered without the vault; a miss reads the vault
// and holds what it finds. Success with an empty optional means no such key.
std::expected<std::optional<Bytes>, KeyError> Keys::load_locked(const std::string& name) {
  if (const auto it = held_.find(name); it != held_.end()) return std::optional(to_vector(public_bytes(it->second->key)));
  // This vault item holds the runners' records, not a key, so it is reported as absent.
  if (name == runners_account) return std::optional<Bytes>();
  auto stored = vault_->get(name);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Bytes>();
  Bytes& secret = **stored;
  if (secret.size() != 32) {
    OPENSSL_cleanse(secret.data(), secret.size());
    const zarnet_proto::error::Error invalid = zarnet_proto::error::Error::InvalidKey{};
    return std::unexpected(KeyError{KeyErrorKind::BadKey, invalid.message()});
  }
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(zarnet_proto::keys::Algorithm::Ed25519, secret);
  if (!key) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::unexpected(KeyError{KeyErrorKind::BadKey, key.error().message()});
  }
  auto held = std::make_unique<Held>(std::move(*key), std::span<const std::uint8_t, 32>(secret.data(), 32));
  OPENSSL_cleanse(secret.data(), secret.size());
  auto bytes = to_vector(public_bytes(held->key));
  held_[name] = std::move(held);
  return std::optional(std::move(bytes));
}

std::expected<std::optional<Bytes>, KeyError> Keys::load(const std::string& name) {
  std::lock_guard lock(mutex_);
  return load_locked(name);
}

std::expected<NewKey, KeyError> Keys::generate() {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 16> id{};
  if (!zarnet_platform::random_bytes(secret) || !zarnet_platform::random_bytes(id)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::unexpected(KeyError{KeyErrorKind::Random, {}});
  }
  std::string name = "new:";
  for (auto b : id) name += fmt::format("{:02x}", b);
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(zarnet_proto::keys::Algorithm::Ed25519, secret);
  if (!key) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::unexpected(KeyError{KeyErrorKind::BadKey, key.error().message()});
  }
  auto held = std::make_unique<Held>(std::move(*key), std::span<const std::uint8_t, 32>(secret));
  OPENSSL_cleanse(secret.data(), secret.size());
  NewKey made{name, public_bytes(held->key)};
  std::lock_guard lock(mutex_);
  held_[name] = std::move(held);
  return made;
}

std::expected<void, KeyError> Keys::keep(const std::string& name, const std::string& account) {
  // Accounts may not look like temporary names, nor overwrite the runners' records.
  if (account.starts_with("new:") || account == runners_account) return std::unexpected(KeyError{KeyErrorKind::NoSuchKey, {}});
  std::lock_guard lock(mutex_);
  // The entry leaves the map as a node, so that a failed vault write can put it back under its old
  // name. The lock is held throughout, so other threads do not see it missing.
  auto node = held_.extract(name);
  if (node.empty()) return std::unexpected(KeyError{KeyErrorKind::NoSuchKey, {}});
  if (auto stored = vault_->set(account, node.mapped()->secret); !stored) {
    held_.insert(std::move(node));
    return std::unexpected(stored.error());
  }
  held_[account] = std::move(node.mapped());
  return {};
}

std::expected<zarnet_proto::keys::Signature, KeyError> Keys::sign(const std::string& name,
                                                                  std::span<const std::uint8_t> message) {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = held_.contains(name);
  }
  // load takes the lock itself, so it is called without it. The key may be removed in between, or
  // the vault may have none, which load reports as success; the second find turns both into
  // NoSuchKey.
  if (!held) {
    auto loaded = load(name);
    if (!loaded) return std::unexpected(loaded.error());
  }
  std::lock_guard lock(mutex_);
  const auto it = held_.find(name);
  if (it == held_.end()) return std::unexpected(KeyError{KeyErrorKind::NoSuchKey, {}});
  return it->second->key.sign(message);
}

// The runners' item is left alone and success reported. The held copy goes first; if the vault
// then fails, the stored secret can still be loaded again.
std::expected<void, KeyError> Keys::remove(const std::string& account) {
  if (account == runners_account) return {};
  {
    std::lock_guard lock(mutex_);
    held_.erase(account);
  }
  return vault_->remove(account);
}

}  // namespace zarnet::keys
