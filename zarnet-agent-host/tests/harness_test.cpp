/*
 * Feeds own_harness a table of launches and compares the error text, or else the parts of the
 * set-up it returns. Each case takes a new copy of one valid launch and changes only what it is
 * about, so cases do not affect each other. The expected parts default to absent, which is what
 * the unchanged launch gives.
 */
#include "zarnet_agent_host/harness.hpp"

#include "zarnet_agent/tools.hpp"
#include "zarnet_agent/web.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace zarnet_agent_host {
namespace {

namespace api = zarnet::api::v1;

// The smallest launch the table relies on: an assignment, a sign-in and a 32-byte key, with no
// model, shell, git, relay, proxy or idle time. The server, session, token, name, remote and key
// bytes are compared again in the test, so a change here needs the same change there.
api::SessionLaunch launch() {
  api::SessionLaunch l;
  l.set_server("http://127.0.0.1:9");
  auto& a = *l.mutable_assignment();
  a.set_session("s-1");
  a.set_agent("did:zarnet:test:a:planner");
  a.set_name("Planner");
  a.add_git_remotes("origin");
  l.mutable_started()->set_session_token("token");
  l.mutable_started()->set_key_id("key-1");
  l.set_key_secret(std::string(32, '\x07'));
  return l;
}

// What a successful set-up must hold. `git` and `proxy` are looked at only when `code` is true:
// the case with a proxy but no shell leaves `proxy` false and still expects `web`.
struct Expect {
  bool model = false;
  bool code = false;
  bool git = false;    // with workspace tools: a git part
  bool proxy = false;  // with workspace tools: the proxy
  bool web = false;
  std::chrono::seconds idle{0};
};

struct Case {
  std::string name;
  std::function<void(api::SessionLaunch&)> change;
  std::string error;  // empty: a set-up as `expect` says
  Expect expect;
};

const Case cases[] = {
    {"neither assignment nor sign-in",
     [](auto& l) {
       // With both parts gone, the expected error names the assignment, which fixes the order: a
       // missing assignment is reported before a missing sign-in.
       l.clear_assignment();
       l.clear_started();
     },
     "the launch has no assignment"},
    {"no sign-in", [](auto& l) { l.clear_started(); }, "the launch has no sign-in"},
    {"a 31-byte key", [](auto& l) { l.set_key_secret(std::string(31, '\x07')); },
     "key bytes are invalid for this algorithm"},
    {"an empty key", [](auto& l) { l.clear_key_secret(); }, "key bytes are invalid for this algorithm"},
    {"a model API not known",
     [](auto& l) {
       // The cast puts a number without an enumerator into the field, as a launch from a newer
       // schema could. It must end in an error, not in a set-up without a model.
       l.mutable_assignment()->mutable_model()->set_api(static_cast<api::ModelApi>(9));
     },
     "this agent's model uses an API we do not know"},
    {"a bad proxy", [](auto& l) { l.set_web_proxy("ftp://session:pw@127.0.0.1:21"); },
     "the proxy address cannot be used: a scheme other than http, https, socks4, socks4a, socks5, socks5h"},
    {"no model endpoint, no shell, no proxy", [](auto&) {}, "", {}},
    {"a model with an empty token",
     [](auto& l) {
       l.mutable_assignment()->mutable_model()->set_api(api::MODEL_API_OPENAI_COMPATIBLE);
       l.mutable_assignment()->mutable_model()->set_base_url("http://127.0.0.1:9/v1");
     },
     "", {.model = true}},
    {"git without shell",
     [](auto& l) {
       // Git works through the workspace tools, so the flag and the relay together still give no
       // `code` when the shell is off.
       l.mutable_assignment()->set_git(true);
       l.set_git_relay("http://127.0.0.1:9/git/t");
     },
     "", {}},
    {"shell and git without a relay",
     [](auto& l) {
       // The git part needs the flag and the relay both. This case and the next each leave one out
       // and expect workspace tools without git.
       l.mutable_assignment()->set_shell(true);
       l.mutable_assignment()->set_git(true);
     },
     "", {.code = true}},
    {"shell and a relay without git",
     [](auto& l) {
       l.mutable_assignment()->set_shell(true);
       l.set_git_relay("http://127.0.0.1:9/git/t");
     },
     "", {.code = true}},
    {"shell, git and a relay",
     [](auto& l) {
       l.mutable_assignment()->set_shell(true);
       l.mutable_assignment()->set_git(true);
       l.set_git_relay("http://127.0.0.1:9/git/t");
     },
     "", {.code = true, .git = true}},
    {"shell and a proxy",
     [](auto& l) {
       // One proxy address shows up in two places, in the workspace tools and as `web`. Without
       // the shell only `web` remains.
       l.mutable_assignment()->set_shell(true);
       l.set_web_proxy("http://session:pw@127.0.0.1:3128");
     },
     "", {.code = true, .proxy = true, .web = true}},
    {"a proxy without shell", [](auto& l) { l.set_web_proxy("http://session:pw@127.0.0.1:3128"); }, "",
     {.web = true}},
    {"idle the longest", [](auto& l) { l.set_idle_secs(4294967295u); }, "", {.idle = std::chrono::seconds(4294967295)}},
};

TEST(OwnHarness, FromTheLaunchToTheSetUp) {
  // Only the executor is handed over and the context is never run, so the test covers building the
  // set-up, not any work queued on it. It is declared outside the loop to outlive every set-up.
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = launch();
    c.change(l);
    auto setup = own_harness(ioc.get_executor(), l);
    if (!c.error.empty()) {
      ASSERT_FALSE(setup.has_value());
      EXPECT_EQ(setup.error(), c.error);
      continue;
    }
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->server, "http://127.0.0.1:9");
    EXPECT_EQ(setup->started.session_token(), "token");
    EXPECT_EQ(setup->assignment.session(), "s-1");
    // The longest idle time is 4294967295, the largest 32-bit unsigned value. Passing through a
    // signed 32-bit number would make it -1, so the comparison catches a narrowing on the way.
    EXPECT_EQ(setup->idle, c.expect.idle);
    EXPECT_EQ(setup->model.has_value(), c.expect.model);
    EXPECT_EQ(setup->web != nullptr, c.expect.web);
    // An assertion, since the block below reads `code` only when it is present: a mismatch stops
    // the whole test, later cases included.
    ASSERT_EQ(setup->code.has_value(), c.expect.code);
    if (setup->code) {
      EXPECT_EQ(setup->code->root, std::filesystem::current_path());
      EXPECT_EQ(setup->code->agent, "did:zarnet:test:a:planner");
      EXPECT_EQ(setup->code->author, "Planner");
      EXPECT_EQ(setup->code->proxy.has_value(), c.expect.proxy);
      ASSERT_EQ(setup->code->git.has_value(), c.expect.git);
      if (setup->code->git) {
        EXPECT_EQ(setup->code->git->relay, "http://127.0.0.1:9/git/t");
        EXPECT_EQ(setup->code->git->remotes, std::vector<std::string>{"origin"});
      }
    }
    // The session's key is the launch's secret.
    EXPECT_EQ(setup->key.public_key().to_bytes(),
              zarnet_proto::keys::SigningKey::from_secret_bytes(
                  zarnet_proto::keys::Algorithm::Ed25519, std::vector<std::uint8_t>(32, 7))
                  ->public_key()
                  .to_bytes());
  }
}

}  // namespace
}  // namespace zarnet_agent_host
