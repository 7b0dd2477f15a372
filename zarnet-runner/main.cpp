#include "zarnet_runner/runner.hpp"

#include "zarnet_platform/process.hpp"

int main() {
  // The runner holds the model keys and its token; the agents' commands run as its user.
  if (!zarnet_platform::process::keep_memory_private()) return 1;
  return zarnet_runner::main();
}
