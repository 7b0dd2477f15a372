// The real program runs built-in sessions against the fake chat and model servers,
// steered by its standard input as the runner steers it.

#include "child.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarnet_agent_host {
namespace {

namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;
using testing::Child;

using testing::Servers;

// Several tests search the program's standard error for exact phrases, so the two variables are
// settled here and not inherited from the shell that runs the tests.
Child host() { return Child(ZARNET_AGENT_HOST, {.env = {{"NO_COLOR", "1"}}, .unset = {"ZARNET_LOG"}}); }

// Tests that act during the idle wait poll for this line first; it comes after the answer to Ada's
// question, as the first test's full record shows.
const std::string waiting = "card Waiting for news in the thread.";

// An idle time of 0 leaves the field out of the launch, and the session then ends by itself. The
// input is neither closed nor given a control word, so the exit must come from the idle rule.
TEST(ProgramSession, AMentionIsAnsweredAndTheIdleSessionEnds) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(0));
  ASSERT_EQ(h.wait(), 0) << h.err();
  // One entry stands for one published event, so a card updated twice with the same summary
  // appears twice. The order is checked too. The message's line feeds show as \n because record()
  // escapes the text.
  EXPECT_EQ(s.record(), (std::vector<std::string>{"started", "card Working on it.", "card Working on it.",
                                                  "message \"It is 42.\\n\\n— Planner\"", waiting, "card Done.",
                                                  "stopped SESSION_STOP_REASON_IDLE"}));
  // The model was called with the launch's token.
  ASSERT_EQ(s.models().call_count(), 1u);
  EXPECT_EQ(s.models().calls()[0].header("x-api-key"), "model-token-s3cret");
  EXPECT_EQ(h.err().find("the host failed"), std::string::npos) << h.err();
}

TEST(ProgramSession, StopDuringTheWaitEndsIt) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(3600));
  // The word must arrive while the session is waiting, not while the model is being called. With
  // an idle time of 3600 seconds, the idle rule cannot be what ends the run.
  ASSERT_TRUE(Servers::eventually([&] { return s.recorded(waiting); })) << h.err();
  h.write("stop\n");
  ASSERT_EQ(h.wait(), 0) << h.err();
  const auto record = s.record();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // unsigned number.
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2], "card Stopped.");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_STOPPED");
}

TEST(ProgramSession, SuspendSavesACheckpointAndPublishesNoStop) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(3600));
  ASSERT_TRUE(Servers::eventually([&] { return s.recorded(waiting); })) << h.err();
  // Counted before the word is written, so that checkpoints saved while answering cannot satisfy
  // the comparison at the end.
  const auto saves_before = s.saves().size();
  h.write("  suspend\r\n");
  ASSERT_EQ(h.wait(), 0) << h.err();
  EXPECT_GT(s.saves().size(), saves_before);
  for (const auto& line : s.record()) EXPECT_FALSE(line.starts_with("stopped")) << line;
}

// No model answer is scripted, and the call count of 0 shows that the end of the input stops the
// session before it asks the model anything.
TEST(ProgramSession, TheEndOfTheInputRightAfterTheLaunchIsStop) {
  Servers s;
  Child h = host();
  h.write(s.launch(3600));
  h.close_stdin();
  ASSERT_EQ(h.wait(), 0) << h.err();
  ASSERT_FALSE(s.record().empty());
  EXPECT_EQ(s.record().back(), "stopped SESSION_STOP_REASON_STOPPED");
  EXPECT_EQ(s.models().call_count(), 0u);
}

// A harness that fails still exits with 0: the failure is told in the conversation, as a card and
// a stop reason. Compare the last test, where the session fails on its first call and the exit
// status is 1.
TEST(ProgramSession, HarnessTwoTakesTheAcpPath) {
  Servers s;
  Child h = host();
  h.write(s.launch(0, 2));
  ASSERT_EQ(h.wait(), 0) << h.err();
  EXPECT_EQ(s.record(), (std::vector<std::string>{"started", "card Something went wrong; I stopped.",
                                                  "stopped SESSION_STOP_REASON_FAILED"}));
  // Without an ACP command of the launch's own, the default agent is started: not
  // installed here.
  EXPECT_NE(h.err().find("the ACP harness failed: No such file or directory"), std::string::npos) << h.err();
  EXPECT_EQ(s.models().call_count(), 0u);
}

TEST(ProgramSession, ASessionThatFailsExitsAtOnceWithItsInputOpen) {
  Servers s;
  // The server refuses the session's first call: it cannot describe its conversation.
  s.chat().http().answer("/v1/channels/list", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "down"));
  Child h = host();
  h.write(s.launch(3600));
  // The input stays open on purpose, so a host that waited for its end would hang. The limit turns
  // that into an empty status, which the next check reports.
  const auto status = h.wait(15s);
  ASSERT_TRUE(status.has_value()) << "the host waited for its input to end";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(h.err().find("the host failed"), std::string::npos) << h.err();
}

}  // namespace
}  // namespace zarnet_agent_host
