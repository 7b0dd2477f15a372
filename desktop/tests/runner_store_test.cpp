/*
 * Checks how the set of saved runners becomes the JSON text kept under one vault account, and how
 * that text is read back. key_of makes the key of a record, save encodes the set and hands it to
 * the vault, and load fetches and parses it. The vault here lives in memory, so a test can plant
 * any text before load or compare the exact bytes after save. A refused text has to stay in the
 * vault unchanged.
 */
#include "zarnet/runner_store.hpp"

#include <gtest/gtest.h>

namespace zarnet::runner {
namespace {

using keys::Bytes;
using keys::KeyError;

// While failure is set, get, set and remove all return it and touch nothing. put and text go round
// that check, so a test can plant or inspect the stored bytes directly.
struct MemoryVault final : keys::Vault {
  std::map<std::string, Bytes> items;
  std::optional<KeyError> failure;
  std::expected<std::optional<Bytes>, KeyError> get(std::string_view account) override {
    if (failure) return std::unexpected(*failure);
    const auto it = items.find(std::string(account));
    // An absent account is a success that holds no value, which load must be able to tell from an
    // error.
    if (it == items.end()) return std::optional<Bytes>();
    return std::optional(it->second);
  }
  std::expected<void, KeyError> set(std::string_view account, std::span<const std::uint8_t> value) override {
    if (failure) return std::unexpected(*failure);
    items[std::string(account)] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<void, KeyError> remove(std::string_view account) override {
    if (failure) return std::unexpected(*failure);
    items.erase(std::string(account));
    return {};
  }
  void put(std::string_view text) { items["personal-runners"] = Bytes(text.begin(), text.end()); }
  // at throws if nothing is stored, so a test that expects an absent item looks at items instead.
  std::string text() const {
    const auto& b = items.at("personal-runners");
    return {b.begin(), b.end()};
  }
};

// Slashes at the end of the server are dropped, however many there are, and a newline joins it to
// the account. The account is taken as it is: "alice/ " keeps its slash and its space. A server of
// slashes alone becomes empty.
TEST(RunnerStore, KeyOf) {
  const struct {
    std::string_view server, account, key, trimmed;
  } cases[] = {
      {"https://chat.example", "alice", "https://chat.example\nalice", "https://chat.example"},
      {"https://chat.example/", "alice", "https://chat.example\nalice", "https://chat.example"},
      {"https://chat.example//", "alice", "https://chat.example\nalice", "https://chat.example"},
      {"///", "alice", "\nalice", ""},
      {"https://chat.example", "alice/ ", "https://chat.example\nalice/ ", "https://chat.example"},
  };
  for (const auto& c : cases) {
    const auto [key, trimmed] = key_of(c.server, c.account);
    EXPECT_EQ(key, c.key) << c.server;
    EXPECT_EQ(trimmed, c.trimmed) << c.server;
  }
}

TEST(RunnerStore, TheStoredFormIsExact) {
  MemoryVault vault;
  SavedSet saved;
  const auto [k1, s1] = key_of("https://b.example/", "zo\xc3\xab \"q\"");
  const auto [k2, s2] = key_of("https://a.example", "\xc3\xa9mile");
  // b.example goes in first, yet the text below begins with a.example: the records are written in
  // the order of their keys. Quotes and the newline in the key are escaped, while the UTF-8 bytes
  // stay as they are.
  saved[k1] = {s1, "zo\xc3\xab \"q\"", "t1", "00112233445566778899aabbccddeeff"};
  saved[k2] = {s2, "\xc3\xa9mile", "t\"2", "ffeeddccbbaa99887766554433221100"};
  ASSERT_TRUE(save(vault, saved));
  EXPECT_EQ(vault.text(),
            "{\"https://a.example\\n\xc3\xa9mile\":{\"server\":\"https://a.example\",\"account\":\"\xc3\xa9mile\","
            "\"token\":\"t\\\"2\",\"id\":\"ffeeddccbbaa99887766554433221100\"},"
            "\"https://b.example\\nzo\xc3\xab \\\"q\\\"\":{\"server\":\"https://b.example\",\"account\":\"zo\xc3\xab "
            "\\\"q\\\"\",\"token\":\"t1\",\"id\":\"00112233445566778899aabbccddeeff\"}}");
  EXPECT_EQ(load(vault), saved);

  // An empty set removes the item instead of storing "{}", and load takes the absent item for an
  // empty set.
  ASSERT_TRUE(save(vault, {}));
  EXPECT_FALSE(vault.items.contains("personal-runners"));
  EXPECT_EQ(load(vault), SavedSet{});
}

TEST(RunnerStore, TheReaderIsStrictWhereItMustBe) {
  // record and config are the same runner, once as text and once as a value; change them together.
  const std::string record = R"({"server":"s","account":"a","token":"t","id":"i"})";
  const RunnerConfig config{"s", "a", "t", "i"};
  // nullopt means that load must fail. A key given twice in the outer object is allowed and the
  // last one wins, but a member given twice inside a record is refused. For the depth, 2 objects
  // and 126 arrays make 128 levels, which pass; 127 arrays make 129, which do not. The case with
  // 100,000 arrays has to come back as an ordinary error too.
  const struct {
    std::string text;
    std::optional<SavedSet> loaded;
  } cases[] = {
      {"{}", SavedSet{}},
      {" \t\r\n{ \"k\" : " + record + " }\n", SavedSet{{"k", config}}},
      {R"({"k":{"id":"i","token":"t","account":"a","server":"s","extra":{"deep":[1,{"x":null}]},"more":3}})",
       SavedSet{{"k", config}}},
      {R"({"k":{"server":"x","account":"a","token":"t","id":"i"},"k":)" + record + "}", SavedSet{{"k", config}}},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"null", std::nullopt},
      {R"({"k":{"server":"s","account":"a","token":"t"}})", std::nullopt},
      {R"({"k":{"server":"s","server":"s","account":"a","token":"t","id":"i"}})", std::nullopt},
      {R"({"k":{"server":1,"account":"a","token":"t","id":"i"}})", std::nullopt},
      {R"({"k":"text"})", std::nullopt},
      {"{\"k\":" + record + "} x", std::nullopt},
      {"{\"k\":" + record + "}{}", std::nullopt},
      {"", std::nullopt},
      {"{\"k\":" + record + "}" + std::string("\0junk", 5), std::nullopt},
      // Two objects deep are the records; skipped members may nest to the common bound.
      {R"({"k":{"server":"s","account":"a","token":"t","id":"i","x":)" + std::string(126, '[') +
           std::string(126, ']') + "}}",
       SavedSet{{"k", config}}},
      {R"({"k":{"server":"s","account":"a","token":"t","id":"i","x":)" + std::string(127, '[') +
           std::string(127, ']') + "}}",
       std::nullopt},
      {R"({"k":{"server":"s","account":"a","token":"t","id":"i","x":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryVault vault;
    vault.put(c.text);
    const auto got = load(vault);
    if (c.loaded) {
      // The text is cut to 80 characters because the deepest case is over 200,000 long.
      EXPECT_EQ(got, *c.loaded) << c.text.substr(0, 80) << (got ? "" : " -> " + got.error());
    } else {
      ASSERT_FALSE(got) << c.text.substr(0, 80);
      EXPECT_TRUE(got.error().starts_with("the saved runners are unreadable: ")) << got.error();
      // Some cause has to follow the fixed opening words.
      EXPECT_GT(got.error().size(), std::string("the saved runners are unreadable: ").size());
      EXPECT_EQ(vault.text(), c.text);  // left as it was
    }
  }
}

// load skips members it does not know, and the set it returns has no place for them, so saving it
// again writes just the four known ones.
TEST(RunnerStore, AnExtraMemberIsGoneAfterTheNextSave) {
  MemoryVault vault;
  vault.put(R"({"k":{"server":"s","account":"a","token":"t","id":"i","note":"x"}})");
  auto saved = load(vault);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(save(vault, *saved));
  EXPECT_EQ(vault.text(), R"({"k":{"server":"s","account":"a","token":"t","id":"i"}})");
}

TEST(RunnerStore, VaultErrorsAreTheVaultsOwnTexts) {
  MemoryVault vault;
  vault.failure = KeyError{keys::KeyErrorKind::Store, "locked"};
  EXPECT_EQ(load(vault).error(), "the credential store of the system: locked");
  // The empty set goes through the vault's remove and the next one through its set; both failures
  // must come out with the same text.
  EXPECT_EQ(save(vault, {}).error(), "the credential store of the system: locked");
  EXPECT_EQ(save(vault, {{"k", {"s", "a", "t", "i"}}}).error(), "the credential store of the system: locked");
  // The byte ff cannot occur in UTF-8, so the record has no JSON form. encode takes no vault, so
  // this error arises before anything could be stored.
  EXPECT_TRUE(encode({{"k", {"\xff", "a", "t", "i"}}}).error().starts_with("cannot save the runners: "));
}

}  // namespace
}  // namespace zarnet::runner
