// The vault and the device keys against a real Secret Service (the session's own
// keyring), with secret-tool as an independent reader and writer and openssl as the
// independent verifier of signatures.
#include "zarnet/keys.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zarnet/bridge.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;
using zarnet::keys::Bytes;
using zarnet::keys::SystemVault;

// Finds the item by the two attributes the vault files it under, so a match proves both the value
// and the place. Only standard output is returned; the exit status is dropped, and an absent item
// shows up as an empty text.
std::string secret_tool_lookup(const std::string& account) {
  return run({"secret-tool", "lookup", "service", "com.zarnet.desktop", "account", account}, 20s).out;
}

// Each item found is printed under a line with its object path in brackets, so the number of "[/"
// in the output is the number of items. Nothing found gives 0. It tells a replaced item from a
// second one beside it, which a lookup alone cannot.
int items_of(const std::string& account) {
  const auto out = run({"secret-tool", "search", "--all", "service", "com.zarnet.desktop", "account", account}, 20s);
  int count = 0;
  for (std::size_t at = out.out.find("[/"); at != std::string::npos; at = out.out.find("[/", at + 1)) ++count;
  return count;
}

// The value goes in through standard input from a file, which keeps it out of the shell's quoting.
// The account and the file's path do stand inside single quotes in the command, so neither may
// contain one.
void secret_tool_store(const std::string& account, const std::string& value) {
  TempDir tmp;
  const auto file = fs::path(tmp.path) / "value";
  // The stream is a temporary, destroyed at the end of this statement: the file is flushed and
  // closed before the shell reads it.
  std::ofstream(file, std::ios::binary) << value;
  EXPECT_EQ(std::system(("secret-tool store --label=other service com.zarnet.desktop account '" + account + "' < '" +
                         file.string() + "'")
                            .c_str()),
            0);
}

TEST(Vault, AgainstTheSecretService) {
  SystemVault vault;
  // An absent item is a success holding an empty optional, not an error; value() would throw on an
  // error. Removing an absent item succeeds likewise.
  EXPECT_EQ(vault.get("never").value(), std::optional<Bytes>());
  EXPECT_TRUE(vault.remove("never"));

  Bytes bytes(32);
  // The bytes run down from 255 by sevens (255, 248, 241 and so on to 255 - 31 * 7 = 38). The
  // first is never valid in UTF-8, so the vault must store raw bytes and not text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xff - i * 7);
  ASSERT_TRUE(vault.set("A", bytes));
  EXPECT_EQ(vault.get("A").value(), std::optional(bytes));
  // secret-tool adds a line break only when it writes to a terminal; through the pipe the output
  // is exactly the stored bytes.
  EXPECT_EQ(secret_tool_lookup("A"), std::string(bytes.begin(), bytes.end()));

  // Shorter than the first value on purpose: the 3 bytes must replace all 32, and in the same
  // item.
  const Bytes second{1, 2, 3};
  ASSERT_TRUE(vault.set("A", second));
  EXPECT_EQ(vault.get("A").value(), std::optional(second));
  EXPECT_EQ(items_of("A"), 1);

  // This item carries a label of its own, "other", so the vault can only find it by its
  // attributes.
  secret_tool_store("from-outside", "made elsewhere");
  const std::string text = "made elsewhere";
  EXPECT_EQ(vault.get("from-outside").value(), std::optional(Bytes(text.begin(), text.end())));

  // The device keys and the runners each have a vault of their own: they see one store.
  SystemVault other;
  ASSERT_TRUE(other.set("personal-runners", Bytes{'{', '}'}));
  // Each vault sees at once what the other wrote or removed, so neither may answer from a copy of
  // its own.
  EXPECT_EQ(vault.get("personal-runners").value(), std::optional(Bytes{'{', '}'}));
  ASSERT_TRUE(vault.remove("A"));
  EXPECT_EQ(other.get("A").value(), std::optional<Bytes>());
}

TEST(Vault, WithoutASecretServiceEveryCallFails) {
  // A bus of its own with no secret service on it and none to activate.
  TempDir tmp;
  const auto config = fs::path(tmp.path) / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << tmp.path
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow own=\"*\"/></policy></busconfig>";
  const auto address_file = fs::path(tmp.path) / "address";
  // With exec the daemon takes over the shell's process, so killing the child at the end of the
  // test ends the daemon itself and not just a shell around it.
  Child bus({"sh", "-c", "exec dbus-daemon --nofork --config-file='" + config.string() + "' --print-address > '" +
                             address_file.string() + "'"});
  std::string address;
  // The daemon writes its address once it listens. Until then the file is missing or empty and
  // getline leaves the address empty; 100 rounds of 50 ms give it about 5 s.
  for (int i = 0; i < 100 && address.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(address_file);
    std::getline(in, address);
  }
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // Made only after the environment names the new bus, so that its calls go there.
  SystemVault vault;
  const std::string prefix = "the credential store of the system: ";
  const auto got = vault.get("A");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
  // Longer than the prefix alone: the cause has to follow it.
  EXPECT_GT(got.error().text().size(), prefix.size());
  EXPECT_TRUE(vault.set("A", Bytes{1}).error().text().starts_with(prefix));
  EXPECT_TRUE(vault.remove("A").error().text().starts_with(prefix));
}

// Counts the store's reads, the rest passed to the real vault.
struct CountingVault final : zarnet::keys::Vault {
  SystemVault real;
  // An account that was never read gets a 0 from the map's operator[], so a test can ask for a
  // count without checking first.
  std::map<std::string, int> reads;
  std::expected<std::optional<Bytes>, zarnet::keys::KeyError> get(std::string_view account) override {
    // Counted before the call goes on, so reads that fail or find nothing count too.
    ++reads[std::string(account)];
    return real.get(account);
  }
  std::expected<void, zarnet::keys::KeyError> set(std::string_view a, std::span<const std::uint8_t> v) override {
    return real.set(a, v);
  }
  std::expected<void, zarnet::keys::KeyError> remove(std::string_view a) override { return real.remove(a); }
};

// The command layer's host for the key commands: tasks run at once.
struct InlineHost final : zarnet::bridge::Host {
  bool has_window(std::string_view) override { return true; }
  // The task has finished when spawn returns. Commands::call depends on this: it hands back the
  // answer right after invoke, without a loop to wait in.
  void spawn(std::function<void()> task) override { task(); }
  void deliver(std::string_view, const zarnet::bridge::Json&) override {}
  void set_badge(std::optional<std::uint32_t>) override {}
  std::expected<bool, std::string> start_at_login() override { return false; }
  std::expected<void, std::string> set_start_at_login(bool) override { return {}; }
  void notify(const std::string&, const std::string&) override {}
  std::string restart() override { return {}; }
};

// One run of the program's key commands: the keys held in memory live and die with this object,
// while the items in the keyring outlast it. The dispatcher is declared last because it is given
// the other members; it is therefore also destroyed first.
struct Commands {
  InlineHost host;
  zarnet::WaitingLink waiting;
  // Owned by keys, which gets it in a unique_ptr; this plain pointer only serves to look at the
  // counts and must not be deleted.
  CountingVault* vault;
  zarnet::keys::Keys keys;
  zarnet::bridge::Dispatcher dispatcher;

  // Members are initialised in the order of their declaration, so vault already points to the new
  // object when keys takes it over. Moving vault below keys would hand over an uninitialised
  // pointer.
  Commands() : vault(new CountingVault), keys(std::unique_ptr<zarnet::keys::Vault>(vault)), dispatcher(host, waiting, &keys) {}

  // Sends one command through the dispatcher as the page would and wraps the answer as {"ok":
  // value} or {"err": text}. The callback writes to a local by reference, so it has to run before
  // invoke returns; if it did not, the result would be a plain null, which equals neither shape.
  Json call(const std::string& name, Json args = Json::object()) {
    Json out;
    dispatcher.invoke({name, std::move(args), "main", true}, [&](zarnet::bridge::Answer a) {
      out = a ? Json{{"ok", *a}} : Json{{"err", a.error()}};
    });
    return out;
  }
};

// The two shapes that Commands::call gives back. Comparing whole objects means that ok(nullptr)
// matches only a command that succeeded with null, never one that failed.
Json ok(const Json& value) { return {{"ok", value}}; }
Json err(const std::string& text) { return {{"err", text}}; }

// Node's crypto (OpenSSL underneath, reached independently) on an Ed25519 signature.
bool verifies(const Json& public_key, const Json& message, const Json& signature) {
  // The three values arrive as JSON arrays of byte values. The raw public key gets a fixed prefix
  // in front to form the DER structure that createPublicKey reads; verify takes null for the
  // digest because Ed25519 does its own hashing.
  const std::string script =
      "const c = require('crypto'); const [k, m, s] = JSON.parse(process.argv[1]).map((a) => Buffer.from(a));"
      "const key = c.createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), k]),"
      " format: 'der', type: 'spki' });"
      "process.stdout.write(String(c.verify(null, m, key, s)));";
  const auto out = run({"node", "-e", script, Json::array({public_key, message, signature}).dump()}, 20s);
  // A script that throws exits with another status, so malformed input counts as not verified.
  return out.status == 0 && out.out == "true";
}

TEST(KeyCommands, TheTableOfTheDeviceKeys) {
  Commands c;
  const Json first = c.call("key_generate");
  const Json second = c.call("key_generate");
  const std::regex temporary("new:[0-9a-f]{32}");
  ASSERT_TRUE(first.contains("ok"));
  EXPECT_EQ(first["ok"].dump().substr(0, 9), "{\"name\":\"");  // "name", then "publicKey"
  const std::string name = first["ok"]["name"];
  EXPECT_TRUE(std::regex_match(name, temporary)) << name;
  EXPECT_NE(name, second["ok"]["name"].get<std::string>());
  EXPECT_EQ(first["ok"]["publicKey"].size(), 32u);
  EXPECT_NE(first["ok"]["publicKey"], second["ok"]["publicKey"]);
  // A fresh key can be loaded under its temporary name before it is kept anywhere.
  EXPECT_EQ(c.call("key_load", {{"account", name}}), ok(first["ok"]["publicKey"]));

  // It signs before it is kept; an empty message signs too.
  for (const Json& message : {Json::array({104, 105}), Json::array()}) {
    const Json signature = c.call("key_sign", {{"name", name}, {"message", message}});
    ASSERT_EQ(signature["ok"].size(), 64u);
    EXPECT_TRUE(verifies(first["ok"]["publicKey"], message, signature["ok"]));
  }
  // 256 is the first value that does not fit a byte. The 1 before it is fine, yet the whole
  // argument is refused and quoted in the error.
  EXPECT_EQ(c.call("key_sign", {{"name", name}, {"message", {1, 256}}}),
            err("invalid args `message` for command `key_sign`: expected an array of integers from 0 to 255, found [1,256]"));

  // Keeping: never to a temporary name, whatever is held; the rule is exact.
  EXPECT_EQ(c.call("key_keep", {{"name", name}, {"account", "new:x"}}), err("no such key"));
  // The refused keep must not have used up the temporary key.
  EXPECT_EQ(c.call("key_load", {{"account", name}}), ok(first["ok"]["publicKey"]));
  // Upper case does not match the "new:" prefix, so this is an ordinary account.
  EXPECT_EQ(c.call("key_keep", {{"name", name}, {"account", "NEW:x"}}), ok(nullptr));
  // Keeping moves the key: the temporary name is gone after the first keep, so the same call now
  // finds nothing.
  EXPECT_EQ(c.call("key_keep", {{"name", name}, {"account", "NEW:x"}}), err("no such key"));
  // "ne" is shorter than the prefix and matches its start; only a full "new:" may be refused.
  EXPECT_EQ(c.call("key_keep", {{"name", second["ok"]["name"]}, {"account", "ne"}}), ok(nullptr));
  EXPECT_EQ(c.call("key_load", {{"account", "ne"}}), ok(second["ok"]["publicKey"]));

  // A → B: B gets an item, A's item stays, A is read from the store again.
  EXPECT_EQ(c.call("key_keep", {{"name", "NEW:x"}, {"account", "B"}}), ok(nullptr));
  EXPECT_EQ(items_of("NEW:x"), 1);
  EXPECT_EQ(items_of("B"), 1);
  // A copy of the count so far, since earlier commands may have read this account too. One more
  // read afterwards shows that the key held in memory moved to B, and that NEW:x had to come from
  // the store.
  const int reads = c.vault->reads["NEW:x"];
  EXPECT_EQ(c.call("key_load", {{"account", "NEW:x"}}), ok(first["ok"]["publicKey"]));
  EXPECT_EQ(c.vault->reads["NEW:x"], reads + 1);

  // Keeping over an account's key replaces it.
  const Json third = c.call("key_generate");
  EXPECT_EQ(c.call("key_keep", {{"name", third["ok"]["name"]}, {"account", "B"}}), ok(nullptr));
  EXPECT_EQ(c.call("key_load", {{"account", "B"}}), ok(third["ok"]["publicKey"]));
  EXPECT_EQ(items_of("B"), 1);

  // Stored values of the wrong length.
  secret_tool_store("short", std::string(31, 'x'));
  // One byte under and one over the 32 of a key: the length must match exactly in both directions.
  secret_tool_store("long", std::string(33, 'x'));
  for (const char* account : {"short", "long"}) {
    EXPECT_EQ(c.call("key_load", {{"account", account}}),
              err("the stored key is not a valid key: key bytes are invalid for this algorithm"));
    EXPECT_EQ(c.call("key_sign", {{"name", account}, {"message", Json::array()}}),
              err("the stored key is not a valid key: key bytes are invalid for this algorithm"));
  }

  // A held account still loads after its item went from outside.
  EXPECT_EQ(run({"secret-tool", "clear", "service", "com.zarnet.desktop", "account", "B"}, 20s).status, 0);
  // B has been in memory since it was kept, so the answer needs no item in the store.
  EXPECT_EQ(c.call("key_load", {{"account", "B"}}), ok(third["ok"]["publicKey"]));

  // For an unknown account, loading answers null and removing succeeds; only signing is an error,
  // since it cannot do without a key.
  EXPECT_EQ(c.call("key_load", {{"account", "nobody"}}), ok(nullptr));
  EXPECT_EQ(c.call("key_sign", {{"name", "nobody"}, {"message", Json::array()}}), err("no such key"));
  EXPECT_EQ(c.call("key_remove", {{"account", "nobody"}}), ok(nullptr));
  EXPECT_EQ(c.call("key_remove", {{"account", "ne"}}), ok(nullptr));
  // "ne" was held in memory as well as stored, so null here means that removing clears both.
  EXPECT_EQ(c.call("key_load", {{"account", "ne"}}), ok(nullptr));
  EXPECT_EQ(items_of("ne"), 0);
}

// The saved runners lie in the same store under an account name of their own, and the key commands
// must treat that name as if nothing were there. Were it read as a key, its 2 bytes would give the
// error about an invalid key instead of null.
TEST(KeyCommands, TheRunnersItemNeverNamesAKey) {
  Commands c;
  SystemVault vault;
  const Bytes runners{'{', '}'};
  ASSERT_TRUE(vault.set("personal-runners", runners));
  const Json made = c.call("key_generate");
  EXPECT_EQ(c.call("key_keep", {{"name", made["ok"]["name"]}, {"account", "personal-runners"}}), err("no such key"));
  EXPECT_EQ(c.call("key_load", {{"account", "personal-runners"}}), ok(nullptr));
  EXPECT_EQ(c.call("key_sign", {{"name", "personal-runners"}, {"message", Json::array()}}), err("no such key"));
  // Answers success as for any absent account, while the next check shows that the item is still
  // there unchanged.
  EXPECT_EQ(c.call("key_remove", {{"account", "personal-runners"}}), ok(nullptr));
  EXPECT_EQ(vault.get("personal-runners").value(), std::optional(runners));
  EXPECT_EQ(c.call("key_load", {{"account", made["ok"]["name"]}}), ok(made["ok"]["publicKey"]));
}

TEST(KeyCommands, AKeptKeySignsAfterARestartReadOnce) {
  Json public_key;
  {
    // The end of this block destroys the first run with its keys in memory, which stands for
    // quitting the program. What the next run knows can only come from the keyring.
    Commands first_run;
    const Json made = first_run.call("key_generate");
    public_key = made["ok"]["publicKey"];
    ASSERT_EQ(first_run.call("key_keep", {{"name", made["ok"]["name"]}, {"account", "alice@team"}}), ok(nullptr));
  }
  Commands next_run;
  const Json message = Json::array({1, 2, 3});
  const Json signature = next_run.call("key_sign", {{"name", "alice@team"}, {"message", message}});
  ASSERT_TRUE(signature.contains("ok")) << signature;
  EXPECT_TRUE(verifies(public_key, message, signature["ok"]));
  EXPECT_EQ(next_run.call("key_load", {{"account", "alice@team"}}), ok(public_key));
  next_run.call("key_sign", {{"name", "alice@team"}, {"message", message}});
  // The first signature reads the key from the store; the load and the second signature after it
  // use the copy in memory.
  EXPECT_EQ(next_run.vault->reads["alice@team"], 1);
}

}  // namespace
}  // namespace zarnet_test
