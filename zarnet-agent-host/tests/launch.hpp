#pragma once
// Launch lines for the tests, from the protobuf text fixtures beside this file:
// placeholders filled in, encoded by protoc, then base64 as the runner writes them.

#include "child.hpp"

#include "zarnet_platform/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zarnet_agent_host::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZARNET_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes as protobuf's text format writes them inside quotes.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The harness line of an assignment in the fixtures' layout: none for 0, which the
// encoding leaves out.
inline std::string harness_line(int harness) {
  switch (harness) {
    case 0: return "";
    case 1: return "  harness: HARNESS_OURS\n";
    case 2: return "  harness: HARNESS_CLAUDE_CODE\n";
    default: return fmt::format("  harness: {}\n", harness);
  }
}

// The fixture with each "{name}" replaced.
inline std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The encoded launch of the text; protoc reads it back to the same text.
inline std::string launch_bytes(const std::string& text) {
  const std::string bytes = encode_launch(text);
  EXPECT_EQ(decode_launch_text(bytes), text);
  return bytes;
}

inline std::string launch_line(const std::string& text) {
  return zarnet_platform::base64::encode(launch_bytes(text)) + "\n";
}

}  // namespace zarnet_agent_host::testing
