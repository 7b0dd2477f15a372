#include "zarnet_platform/port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(Port, ParsesDecimalPortsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : {Case{"0", 0}, Case{"80", 80}, Case{"+60", 60}, Case{"065535", 65535}, Case{"65535", 65535},
                        Case{"65536", std::nullopt}, Case{"99999999999999999999", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"++1", std::nullopt}, Case{"-1", std::nullopt},
                        Case{" 80", std::nullopt}, Case{"80 ", std::nullopt}, Case{"8o", std::nullopt},
                        Case{"0x50", std::nullopt}}) {
    EXPECT_EQ(zarnet_platform::port::parse(c.text), c.port) << '"' << c.text << '"';
  }
}

}  // namespace
