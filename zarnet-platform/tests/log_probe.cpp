// Writes a fixed set of events through the logger set up from the environment,
// so that tests can read exactly what a program's log looks like.

#include <cstring>

#include "zarnet_platform/log.hpp"

using namespace zarnet_platform;

int main(int argc, char** argv) {
  const bool to_stdout = argc > 1 && std::strcmp(argv[1], "stdout") == 0;
  log::install(log::from_environment(to_stdout ? log::Output::Stdout : log::Output::Stderr));
  log::error("zarnet_agent_host", "the host failed", {{"error", "no launch on the standard input"}});
  log::warn("zarnet_runner::relay", "the model is out of reach", {{"error", zarnet_platform::Error{zarnet_platform::error::Kind::Timeout, ""}}});
  log::info("zarnet_runner", "runner started", {{"session", "s-1"}, {"count", 3}, {"ok", true}});
  log::debug("zarnet_runner::relay", "route opened", {{"text", "two words\nand a line"}, {"empty", ""}});
  log::debug("zarnet_agent::session", "turn started");
  log::trace("zarnet_agent::place", "reading");
  return 0;
}
