// zarnet, the desktop program: the service's web interface in a window of its own.

#include "zarnet/app.hpp"
#include "zarnet/assets.hpp"

#include "zarnet_platform/process.hpp"

int main(int argc, char** argv) {
  // The device keys live in this process's memory.
  if (!zarnet_platform::process::keep_memory_private()) return 1;
  return zarnet::run_program(argc, argv, zarnet::web_assets());
}
