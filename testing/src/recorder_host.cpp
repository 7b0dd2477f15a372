/*
 * Exchanges small files with a recorder program through one folder: a plan is written there, and
 * the launch text, word and proxy answer are read back from it. A file that cannot be opened gives
 * nullopt or an empty string instead of an exception, so a caller can ask before the recorder has
 * written anything.
 */
#include "zarnet_testing/recorder_host.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <google/protobuf/text_format.h>

namespace zarnet_testing::recorder {

namespace {

std::optional<std::string> read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::filesystem::path program() { return ZARNET_RECORDER_HOST; }

void plan(const std::filesystem::path& folder, std::string_view steps) {
  std::filesystem::create_directories(folder);
  // Truncation matters when a folder is reused: a shorter plan would otherwise keep the tail of a
  // longer one.
  std::ofstream out(folder / "recorder-plan", std::ios::binary | std::ios::trunc);
  out.write(steps.data(), static_cast<std::streamsize>(steps.size()));
  if (!out) throw std::runtime_error("recorder: cannot write the plan in " + folder.string());
}

std::string launch_text(const std::filesystem::path& folder) { return read(folder / "launch.txt").value_or(""); }

std::optional<zarnet::api::v1::SessionLaunch> launch(const std::filesystem::path& folder) {
  const auto text = launch_text(folder);
  // An absent file and an empty one both mean no launch. Empty input is valid text format, so
  // without this test it would parse into a default message.
  if (text.empty()) return std::nullopt;
  zarnet::api::v1::SessionLaunch message;
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) return std::nullopt;
  return message;
}

std::optional<std::string> word(const std::filesystem::path& folder) { return read(folder / "word"); }

std::string proxy_answer(const std::filesystem::path& folder) { return read(folder / "proxy-answer").value_or(""); }

}  // namespace zarnet_testing::recorder
