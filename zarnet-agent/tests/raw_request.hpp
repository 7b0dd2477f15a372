#pragma once
// Request bodies as an independent decoder reads them: `protoc --decode_raw`, which
// knows no schema and prints each field by number, so a field that is present shows
// even when it holds its default and an absent one never does.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

namespace raw_request {

inline std::string decode_raw(std::string_view body) {
  std::string name = (std::filesystem::temp_directory_path() / "zarnet-raw-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot make a temporary file";
    return {};
  }
  ::close(fd);
  const std::filesystem::path path = name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  const std::string command = "protoc --decode_raw < '" + path.string() + "'";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0) << "protoc --decode_raw failed";
  } else {
    ADD_FAILURE() << "cannot run protoc";
  }
  std::filesystem::remove(path);
  return text;
}

}  // namespace raw_request
