// Shows instants in zones for the zone sweep: each input line "ZONE MS" gives one line
// of output, the zoned text or the failure text. With --list, the embedded zone names.
#include "zarnet_agent/extras.hpp"

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--list") {
    for (const auto name : zarnet_agent::extras::zone_names()) std::cout << name << '\n';
    return 0;
  }
  std::string zone;
  std::int64_t ms = 0;
  while (std::cin >> zone >> ms) {
    const auto zoned = zarnet_agent::extras::zoned_at(ms, zone);
    std::cout << (zoned ? *zoned : zoned.error().message()) << '\n';
  }
  return 0;
}
