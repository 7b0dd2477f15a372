/*
 * Drives the dispatcher that answers the page's commands, with a fake host that records what it is
 * asked to do. Each test sends a command through call, which returns the answer directly because
 * the fake runs tasks on the spot. Covered are the reading of arguments, who may call, which
 * platform commands the grant allows, and how events reach their listeners. The error texts are
 * compared in full, so a change of wording in the dispatcher needs one here.
 */
#include "zarnet/bridge.hpp"

#include <gtest/gtest.h>

#include <set>

#include "zarnet/config.hpp"

namespace zarnet::bridge {
namespace {

// Records what the commands ask of the program; tasks run at once.
struct FakeHost final : Host {
  // Set to false to act as if the main window were gone.
  bool window = true;
  std::vector<std::optional<std::uint32_t>> badges;
  std::vector<Json> delivered;
  std::vector<std::string> notified;
  int spawned = 0;
  int restarts = 0;
  // Stands in for the system's start-at-login setting, so the tests leave the real one untouched.
  bool login = false;

  bool has_window(std::string_view label) override { return window && label == "main"; }
  void spawn(std::function<void()> task) override {
    ++spawned;
    // Running the task before returning is what lets call() find its answer as soon as invoke() is
    // done.
    task();
  }
  void deliver(std::string_view, const Json& message) override { delivered.push_back(message); }
  void set_badge(std::optional<std::uint32_t> count) override { badges.push_back(count); }
  std::expected<bool, std::string> start_at_login() override { return login; }
  std::expected<void, std::string> set_start_at_login(bool on) override {
    login = on;
    return {};
  }
  void notify(const std::string& title, const std::string& body) override { notified.push_back(title + "|" + body); }
  std::string restart() override {
    ++restarts;
    return "cannot";
  }
};

struct BridgeTest : ::testing::Test {
  FakeHost host;
  WaitingLink waiting;
  // Built from the two members above and so declared after them; members are initialised in the
  // order of declaration.
  Dispatcher dispatcher{host, waiting};

  // The defaults describe a permitted caller: the main window on its own origin. If no answer
  // comes, the test fails and gets an error value, instead of reading an empty optional.
  Answer call(std::string name, Json args = Json::object(), std::string label = "main", bool own = true) {
    std::optional<Answer> answer;
    dispatcher.invoke({std::move(name), std::move(args), std::move(label), own}, [&](Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::unexpected(std::string("no answer")));
  }
};

TEST_F(BridgeTest, TheArgumentReaderSaysWhatIsWrong) {
  // Tries both ends of the 32-bit range: 4294967295 is the largest value that fits, and 4294967296
  // is refused, not wrapped to 0. A float, a string and null are refused rather than converted,
  // and the message quotes the value as JSON, so a string shows its quotes.
  const struct {
    Json count;
    std::optional<std::uint32_t> read;
    std::string error;
  } cases[] = {
      {0, 0, ""},
      {4294967295u, 4294967295u, ""},
      {-1, std::nullopt, "expected an integer from 0 to 4294967295, found -1"},
      {1.5, std::nullopt, "expected an integer from 0 to 4294967295, found 1.5"},
      {"3", std::nullopt, "expected an integer from 0 to 4294967295, found \"3\""},
      {4294967296u, std::nullopt, "expected an integer from 0 to 4294967295, found 4294967296"},
      {nullptr, std::nullopt, "expected an integer from 0 to 4294967295, found null"},
  };
  for (const auto& c : cases) {
    const Call badge{"set_badge", {{"count", c.count}}, "main", true};
    auto read = u32_arg(badge, "count");
    if (c.read) {
      // Also fails if read holds an error, since an expected equals a value only when it has one.
      EXPECT_EQ(read, *c.read);
    } else {
      EXPECT_EQ(read.error(), "invalid args `count` for command `set_badge`: " + c.error);
    }
  }
  // A missing argument has its own message, unlike the null in the table above.
  EXPECT_EQ(u32_arg({"set_badge", Json::object(), "main", true}, "count").error(),
            "invalid args `count` for command `set_badge`: the argument is missing");
  EXPECT_EQ(bool_arg({"set_start_at_login", {{"on", 1}}, "main", true}, "on").error(),
            "invalid args `on` for command `set_start_at_login`: expected true or false, found 1");
  EXPECT_EQ(text_arg({"key_load", {{"account", 7}}, "main", true}, "account").error(),
            "invalid args `account` for command `key_load`: expected a string, found 7");
  // 256 is one more than a byte holds. One bad element refuses the whole array, and the message
  // shows all of it.
  EXPECT_EQ(bytes_arg({"key_sign", {{"message", {1, 256}}}, "main", true}, "message").error(),
            "invalid args `message` for command `key_sign`: expected an array of integers from 0 to 255, found [1,256]");
  EXPECT_EQ(bytes_arg({"key_sign", {{"message", {0, 255}}}, "main", true}, "message"),
            (std::vector<std::uint8_t>{0, 255}));
}

// Wrong case, a space at the end and an extra character each make an unknown command. The second
// message has two spaces because the name is quoted as it came.
TEST_F(BridgeTest, NamesMatchExactly) {
  EXPECT_EQ(call("Set_badge").error(), "Command Set_badge not found");
  EXPECT_EQ(call("set_badge ").error(), "Command set_badge  not found");
  EXPECT_EQ(call("computer_name2").error(), "Command computer_name2 not found");
  EXPECT_TRUE(host.badges.empty());
}

TEST_F(BridgeTest, OnlyTheMainWindowOnItsOwnOriginIsAnswered) {
  // Put in first, so that a refused take_link which still emptied the store would be noticed at
  // the end.
  waiting.put("/at/x/");
  // Each pair breaks just one of the two conditions: the right window on a foreign origin, then
  // another window on the right origin.
  for (const auto& [label, own] : {std::pair{"main", false}, std::pair{"other", true}}) {
    EXPECT_EQ(call("set_badge", {{"count", 1}}, label, own).error(), "command set_badge is not allowed from this page");
    EXPECT_EQ(call("take_link", {}, label, own).error(), "command take_link is not allowed from this page");
    EXPECT_EQ(call("plugin:event|listen", {{"event", "open-link"}, {"handler", 1}}, label, own).error(),
              "command plugin:event|listen is not allowed from this page");
  }
  EXPECT_TRUE(host.badges.empty());
  EXPECT_EQ(waiting.take(), "/at/x/");
}

TEST_F(BridgeTest, BadgeAndStartAtLoginAndTheWaitingLink) {
  EXPECT_EQ(call("set_badge", {{"count", 0}}), Json(nullptr));
  EXPECT_EQ(call("set_badge", {{"count", 7}}), Json(nullptr));
  // A count of 0 reaches the host as no badge at all, while 7 arrives as it is.
  EXPECT_EQ(host.badges, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 7u}));
  host.window = false;
  EXPECT_EQ(call("set_badge", {{"count", 9}}), Json(nullptr));
  // Without a window the command still answers null, but the host is not asked, so the list stays
  // at two.
  EXPECT_EQ(host.badges.size(), 2u);

  // The number 1 is not taken for true.
  EXPECT_EQ(call("set_start_at_login", {{"on", 1}}).error(),
            "invalid args `on` for command `set_start_at_login`: expected true or false, found 1");
  EXPECT_EQ(call("set_start_at_login", {{"on", true}}), Json(nullptr));
  EXPECT_EQ(call("start_at_login"), Json(true));

  waiting.put("/at/a/");
  // Only the newest link is kept: /at/b/ replaces /at/a/. Taking it empties the store, so the
  // second take gives null.
  waiting.put("/at/b/");
  EXPECT_EQ(call("take_link"), Json("/at/b/"));
  EXPECT_EQ(call("take_link"), Json(nullptr));
  EXPECT_TRUE(call("computer_name")->is_string());
}

// The fixture gives the dispatcher only a host and a waiting link. Commands that need keys,
// runners or updates must then answer with an error that names what is absent.
TEST_F(BridgeTest, CommandsWithoutTheirStateAreRefusedNamingIt) {
  EXPECT_EQ(call("key_generate").error(), "state `keys` of command `key_generate` is not managed by the application");
  EXPECT_EQ(host.spawned, 1);  // async: answered from its task
  EXPECT_EQ(call("personal_runner_status", {{"server", "s"}, {"account", "a"}}).error(),
            "state `runners` of command `personal_runner_status` is not managed by the application");
  EXPECT_EQ(call("update_state").error(), "state `updates` of command `update_state` is not managed by the application");
}

// Three outcomes are told apart: a command known but not granted, one this program does not have,
// and one that is granted and runs.
TEST_F(BridgeTest, TheGrantDecidesThePlatformCommands) {
  EXPECT_EQ(call("plugin:window|close").error(), "command plugin:window|close is not allowed by the permission grant");
  EXPECT_EQ(call("plugin:autostart|enable").error(),
            "command plugin:autostart|enable is not allowed by the permission grant");
  EXPECT_EQ(call("plugin:app|exit").error(), "command plugin:app|exit is not allowed by the permission grant");
  EXPECT_EQ(call("plugin:menu|new").error(), "command plugin:menu|new is not available in this program");
  // Written out here, so it has to follow the program's version.
  EXPECT_EQ(call("plugin:app|version"), Json("0.3.2"));
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), Json(true));
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Hi"}, {"body", "there"}}}}), Json(nullptr));
  EXPECT_EQ(host.notified, (std::vector<std::string>{"Hi|there"}));
}

TEST_F(BridgeTest, EventsReachTheirListenersUntilUnlistened) {
  // The id that listen returns comes back in each delivered message and is what unlisten asks for;
  // the handler number is the page's own.
  const Json id = *call("plugin:event|listen", {{"event", "open-link"}, {"handler", 5}});
  call("plugin:event|listen", {{"event", "update-state"}, {"handler", 6}});
  // The space makes the name invalid.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "bad name"}, {"handler", 7}}).error(),
            "invalid args `event` for command `plugin:event|listen`: not a valid event name");
  dispatcher.emit("main", open_link_event, "/at/team/");
  ASSERT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(host.delivered[0], (Json{{"event", "open-link"}, {"id", id}, {"handler", 5}, {"payload", "/at/team/"}}));
  // An event sent by the page itself goes through the same listeners. Only the one for
  // update-state gets it, so the count rises from 1 to 2.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "update-state"}, {"payload", {{"status", "idle"}}}}), Json(nullptr));
  ASSERT_EQ(host.delivered.size(), 2u);
  EXPECT_EQ(host.delivered[1]["handler"], 6);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "open-link"}, {"eventId", id}}), Json(nullptr));
  dispatcher.emit("main", open_link_event, "/at/again/");
  // Still two: after unlisten, the last emit found nobody to deliver to.
  EXPECT_EQ(host.delivered.size(), 2u);
}

TEST_F(BridgeTest, TheGrantHasItsCommandsOnce) {
  // The set drops repeats, so 114 is the number of different names, to be changed along with the
  // grant.
  std::set<std::string_view> names(config::grant.begin(), config::grant.end());
  EXPECT_EQ(names.size(), 114u);
  for (auto name : config::grant) EXPECT_TRUE(config::granted(name)) << name;
  EXPECT_FALSE(config::granted("plugin:window|show"));
  // The program's own commands are not in the grant; set_badge works in the tests above without
  // it.
  EXPECT_FALSE(config::granted("set_badge"));
}

}  // namespace
}  // namespace zarnet::bridge
