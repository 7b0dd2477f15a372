#pragma once
// The recorder host: a stand-in agent host for the runner's tests. It reads its launch
// line, decodes it with `protoc --decode` into its folder, records its control word and
// then exits, hangs, ignores the word or kills itself as its plan says.
//
//   zarnet_testing::recorder::plan(folder, "write 1048577\nignore\n");
//   ... the runner runs recorder::program() as its agent host, in `folder` ...
//   auto launch = zarnet_testing::recorder::launch(folder);   // as protoc read it
//   EXPECT_EQ(zarnet_testing::recorder::word(folder), "limit\n");
//
// Its folder is its working folder (the process engine's workspace), or the one named
// by ZARNET_RECORDER_DIR in its environment (a fake engine's `run`, which keeps the
// test's environment). The steps of a plan are listed in testing/recorder-host/host.in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zarnet/api/v1/api.pb.h"

namespace zarnet_testing::recorder {

inline constexpr const char* folder_variable = "ZARNET_RECORDER_DIR";

std::filesystem::path program();

// Writes the plan the host reads first; the folder is made when missing.
void plan(const std::filesystem::path& folder, std::string_view steps);

// The launch as protoc printed it; empty when none was decoded.
std::string launch_text(const std::filesystem::path& folder);
// The same read back into the message; nothing when there is no decoded launch or its
// text holds a field the schema does not name.
std::optional<zarnet::api::v1::SessionLaunch> launch(const std::filesystem::path& folder);
// The first control word's line as read ("stop\n"), "EOF" at the end of the input, or
// nothing when the host never read one.
std::optional<std::string> word(const std::filesystem::path& folder);
// What the web proxy answered the plan's `proxy` step.
std::string proxy_answer(const std::filesystem::path& folder);

}  // namespace zarnet_testing::recorder
