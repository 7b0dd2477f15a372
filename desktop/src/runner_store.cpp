/*
 * Turns the set of saved runners into JSON and back, and stores it as one item in the vault.
 * Records are keyed by server and account. Loading runs a strict event reader that builds records
 * as the parser meets them and stops at the first fault, while unknown members of a record are
 * skipped. Saving writes four strings per record; an empty set is stored as no item at all, which
 * loading reads as an empty set.
 */
#include "zarnet/runner_store.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet_platform/json.hpp"

namespace zarnet::runner {

namespace {

using Json = nlohmann::json;

// A name's position is its field number, used for seen_ and in field_value, so the order must
// match the switch there.
constexpr std::array<std::string_view, 4> fields{"server", "account", "token", "id"};

// Reads the stored form strictly: the top level an object of records, each record
// an object holding the four strings once (other members skipped), nothing after.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  SavedSet saved;
  std::string fault;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    // Inside an unknown member, whether a plain value or nested, strings are accepted and dropped.
    if (skipping_ > 0 || (depth_ == 2 && field_ < 0)) return true;
    if (depth_ == 2) {
      *field_value(field_) = value;
      return true;
    }
    return fail(depth_ == 0 ? "a string at the top level" : fmt::format("a string as the record of {}", Json(key_).dump()));
  }

  bool start_object(std::size_t) override {
    // Containers under an unknown member are counted so that their ends can be matched: for
    // "x":{"y":[1]} skipping_ goes 1, 2, 1, 0, and depth_ stays at 2.
    if (skipping_ > 0 || (depth_ == 2 && field_ < 0)) {
      ++skipping_;
      return true;
    }
    if (depth_ == 2) return fail(fmt::format("an object as {} of the record {}", fields[field_], Json(key_).dump()));
    // A new record starts blank, so that a field missing here is not filled from the record
    // before.
    if (depth_ == 1) {
      record_ = {};
      seen_ = {};
    }
    ++depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    if (depth_ == 1) {
      key_ = name;
      return true;
    }
    field_ = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (name == fields[i]) field_ = static_cast<int>(i);
    }
    if (field_ >= 0) {
      if (seen_[field_]) return fail(fmt::format("\"{}\" twice in the record {}", name, Json(key_).dump()));
      seen_[field_] = true;
    }
    return true;
  }

  bool end_object() override {
    if (skipping_ > 0) {
      if (--skipping_ == 0) field_ = -1;
      return true;
    }
    --depth_;
    if (depth_ == 1) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // An empty string passes, since seen_ marks presence and not content.
        if (!seen_[i]) return fail(fmt::format("no \"{}\" in the record {}", fields[i], Json(key_).dump()));
      }
      saved[key_] = record_;  // a key named twice: the later record wins
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping_ > 0 || (depth_ == 2 && field_ < 0)) {
      ++skipping_;
      return true;
    }
    return fail(depth_ == 0 ? "an array at the top level" : "an array where a string or record belongs");
  }

  bool end_array() override {
    if (skipping_ > 0 && --skipping_ == 0) field_ = -1;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A fault already noted by a callback is kept over the parser's message.
    if (fault.empty()) fault = e.what();
    return false;
  }

 private:
  bool scalar(std::string_view what) {
    if (skipping_ > 0 || (depth_ == 2 && field_ < 0)) return true;
    if (depth_ == 2) return fail(fmt::format("{} as {} of the record {}", what, fields[field_], Json(key_).dump()));
    return fail(depth_ == 0 ? fmt::format("{} at the top level", what) : fmt::format("{} as the record of {}", what, Json(key_).dump()));
  }

  bool fail(std::string what) {
    if (fault.empty()) fault = "found " + std::move(what);
    return false;
  }

  std::string* field_value(int field) {
    switch (field) {
      case 0: return &record_.server;
      case 1: return &record_.account;
      case 2: return &record_.token;
      default: return &record_.id;
    }
  }

  // 0 outside the top-level object, 1 among the records, 2 inside a record; skipped containers do
  // not count.
  int depth_ = 0;
  int skipping_ = 0;
  // The current member's index in fields, or -1 for an unknown one, whose value is skipped.
  int field_ = -1;
  std::string key_;
  RunnerConfig record_;
  std::array<bool, 4> seen_{};
};

}  // namespace

// Slashes at the server's end are dropped, so "host//" and "host" with "bob" give the same key,
// "host\nbob"; the trimmed server comes second.
std::pair<std::string, std::string> key_of(std::string_view server, std::string_view account) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string key(server);
  key += '\n';
  key += account;
  return {std::move(key), std::string(server)};
}

std::expected<SavedSet, std::string> decode(std::string_view text) {
  Reader reader;
  const auto read = zarnet_platform::json::sax_parse(text, reader);
  if (!read) {
    // Refused before the reader saw the text, the fault is the refusal's.
    const std::string fault = reader.fault.empty() ? read.error().text() : reader.fault;
    return std::unexpected(fmt::format("the saved runners are unreadable: {}", fault));
  }
  return std::move(reader.saved);
}

std::expected<std::string, std::string> encode(const SavedSet& saved) {
  try {
    std::string out = "{";
    for (const auto& [key, config] : saved) {
      // Size 1 means that just the opening brace is there, so no comma goes before the first
      // record.
      if (out.size() > 1) out += ',';
      // dump quotes and escapes the string, and throws on invalid UTF-8, which the catch below
      // turns into an error.
      out += Json(key).dump();
      out += fmt::format(R"(:{{"server":{},"account":{},"token":{},"id":{}}})", Json(config.server).dump(),
                         Json(config.account).dump(), Json(config.token).dump(), Json(config.id).dump());
    }
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("cannot save the runners: {}", e.what()));
  }
}

std::expected<SavedSet, std::string> load(keys::Vault& vault) {
  auto item = vault.get(keys::runners_account);
  if (!item) return std::unexpected(item.error().text());
  // No item is the normal state before the first save, not a failure.
  if (!*item) return SavedSet{};
  const auto& bytes = **item;
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> save(keys::Vault& vault, const SavedSet& saved) {
  if (saved.empty()) {
    auto removed = vault.remove(keys::runners_account);
    if (!removed) return std::unexpected(removed.error().text());
    return {};
  }
  auto text = encode(saved);
  if (!text) return std::unexpected(text.error());
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto stored = vault.set(keys::runners_account, bytes);
  if (!stored) return std::unexpected(stored.error().text());
  return {};
}

}  // namespace zarnet::runner
