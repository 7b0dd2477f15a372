/*
 * Runs is_public over addresses written as text, taken from inline lists and from tab-separated
 * files. Each such case goes through judge, which picks the overload by which parse succeeds, and
 * check_all compares the answer with the expected one. One test builds its addresses octet by
 * octet instead, to flip single bits of the mapped prefix.
 */
#include "zarnet_policy/egress.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zarnet_policy::egress::Ipv4;
using zarnet_policy::egress::Ipv6;
using zarnet_policy::egress::is_public;

// Judges an address written as text; nullopt when the text is no address at all.
std::optional<bool> judge(const std::string& text) {
  Ipv4 v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_public(v4);
  Ipv6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_public(v6);
  return std::nullopt;
}

struct Case {
  std::string address;
  bool expected;
};

void check_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = judge(c.address);
    // Leaves check_all at the first unreadable address, since dereferencing an empty optional
    // below would be undefined; a wrong verdict is only recorded and the loop goes on.
    ASSERT_TRUE(got.has_value()) << c.address << " is not an address";
    EXPECT_EQ(*got, c.expected) << c.address;
  }
}

// address<TAB>public, with '#' comment lines.
std::vector<Case> read_table(const std::filesystem::path& path) {
  std::vector<Case> cases;
  // A file that cannot be opened gives no lines and hence an empty vector, not a failure.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "no tab in: " << line;
      continue;
    }
    const auto value = line.substr(tab + 1);
    // Any other text, "true" with a trailing carriage return included, fails the test, and the
    // case is still stored as false.
    EXPECT_TRUE(value == "true" || value == "false") << line;
    cases.push_back({line.substr(0, tab), value == "true"});
  }
  return cases;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("ZARNET_SOURCE_DIR");
  // Without the variable, the working directory must sit directly below the source root, as a
  // build directory there does.
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path().parent_path();
}

TEST(IsPublic, EdgesOfEveryRange) {
  check_all({
      {"8.8.8.8", true},         {"1.1.1.1", true},          {"223.255.255.255", true},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"0.1.2.3", false},
      {"10.0.0.1", false},       {"127.0.0.1", false},       {"100.63.255.255", true},
      {"100.128.0.0", true},     {"100.64.0.0", false},      {"100.127.255.255", false},
      {"172.15.0.1", true},      {"172.32.0.1", true},       {"172.16.0.1", false},
      {"172.31.255.255", false}, {"169.253.0.1", true},      {"169.254.1.1", false},
      {"198.17.0.1", true},      {"198.20.0.1", true},       {"198.18.0.1", false},
      {"198.19.255.255", false}, {"192.0.1.1", true},        {"192.0.3.1", true},
      {"192.0.0.1", false},      {"192.0.2.1", false},       {"192.88.98.1", true},
      {"192.88.99.1", false},    {"198.51.101.1", true},     {"203.0.112.1", true},
      {"192.168.1.1", false},    {"198.51.100.7", false},    {"203.0.113.7", false},
  });
}

TEST(IsPublic, Ipv6FormsAndTable) {
  check_all({
      {"::ffff:10.0.0.1", false},  {"::ffff:8.8.8.8", true},  {"::8.8.8.8", false},
      {"64:ff9b::808:808", false}, {"2001:1ff:ffff::1", false}, {"2001:200::1", true},
      {"2001:db8::1", false},      {"2001:db9::1", true},     {"2002:808:808::1", false},
      {"3fff:fff::1", false},      {"3fff:1000::1", true},    {"2000::1", true},
      {"3ffe::1", true},           {"4000::1", false},        {"fd00::1", false},
      {"fe80::1", false},          {"ff02::1", false},        {"::", false},
      {"::1", false},              {"2001::1", false},        {"2001:4860::1", true},
      {"::ffff:127.0.0.1", false}, {"::ffff:0.0.0.0", false}, {"1fff:ffff::1", false},
  });
}

// Only the exact mapped prefix unwraps: one bit off anywhere in it and the address
// is judged as IPv6, where it is not public (the first octet stays zero, so the
// first group stays outside global unicast).
TEST(IsPublic, OnlyTheExactMappedPrefixUnwraps) {
  const Ipv6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8};
  ASSERT_TRUE(is_public(mapped));
  // Octet 0 is left out because flipping its bit 5 gives 0x20, which puts the address in 2000::/3
  // and makes it public.
  for (std::size_t i = 1; i < 12; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Ipv6 other = mapped;
      other[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(is_public(other)) << "octet " << i << " bit " << bit;
    }
  }
}

TEST(IsPublic, CommittedCaseTable) {
  const auto cases = read_table(source_dir() / "zarnet-policy/tests/public-address.tsv");
  // Catches a missing file, which would otherwise pass with nothing checked.
  ASSERT_FALSE(cases.empty());
  check_all(cases);
}

// The team's table beside the repository, when this checkout has it: a case added
// there is judged here before anyone copies it in.
TEST(IsPublic, SharedCaseTable) {
  const auto path = source_dir() / "../shared/cases/public-address.tsv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared case table beside the repository";
  check_all(read_table(path));
}

}  // namespace
