/*
 * Runs the minisign program in a temporary folder to make two key pairs and some signatures, then
 * checks that verify accepts them, reads the version out of the trusted comment, and gives a
 * distinct error text for the refusals tried. Keys and signatures go through b64 first, because
 * PublicKey::parse and verify take the Base64 of a whole file. The tests need a shell and minisign
 * on the search path.
 */
#include "zarnet/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_support.hpp"
#include "zarnet_platform/base64.hpp"

namespace zarnet::minisign {
namespace {

namespace fs = std::filesystem;

using zarnet_test::read;

std::string b64(const std::string& text) {
  return zarnet_platform::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Keys and signatures made by Debian's minisign, as a release is signed.
struct Minisign : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "zarnet-minisign-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // The length keeps the zero byte in: 9 characters, the zero, then 10 more make 20.
    std::ofstream(dir / "package", std::ios::binary) << std::string("a package\0with bytes", 20);
    // -W makes keys without a password; run gives the command no input, so a prompt could not be
    // answered.
    ASSERT_EQ(run("minisign -G -W -p one.pub -s one.key"), 0);
    ASSERT_EQ(run("minisign -G -W -p two.pub -s two.key"), 0);
  }
  void TearDown() override { fs::remove_all(dir); }
  int run(const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1 </dev/null").c_str());
  }
  // Overwrites package.sig on every call, so the text is returned for the caller to keep. The
  // comment stands in single quotes in the shell and must hold none itself.
  std::string sign(const std::string& key, const std::string& comment, const std::string& extra = "") {
    EXPECT_EQ(run("minisign -S " + extra + " -s " + key + " -m package -x package.sig -t '" + comment + "'"), 0);
    return read(dir / "package.sig");
  }
  PublicKey key(const std::string& name) { return *PublicKey::parse(b64(read(dir / name))); }
  std::vector<std::uint8_t> package() {
    const auto text = read(dir / "package");
    return {text.begin(), text.end()};
  }
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerifyAndNameTheirVersion) {
  const auto one = key("one.pub");
  // The whole file is the setting: a comment line, whose key id minisign writes
  // without leading zeros, then the key's 42 bytes in Base64.
  const auto file = read(dir / "one.pub");
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  // 42 bytes make 42 / 3 * 4 = 56 characters without padding; the one more is the newline.
  EXPECT_EQ(file.substr(file.find('\n') + 1).size(), 56u + 1u);
  EXPECT_EQ(verify(one, b64(sign("one.key", "version:0.4.0")), package()), "0.4.0");
  // -l asks for the legacy form. The version is found between other words, whether a space or a
  // tab divides them.
  EXPECT_EQ(verify(one, b64(sign("one.key", "timestamp:1 version:0.4.1\tfile:x", "-l")), package()), "0.4.1");
}

TEST_F(Minisign, WhatIsRefused) {
  const auto one = key("one.pub");
  const std::string good = sign("one.key", "version:0.4.0");
  auto changed = package();
  changed[3] ^= 1;
  EXPECT_EQ(verify(one, b64(good), changed).error(), "the signature does not verify");
  EXPECT_EQ(verify(key("two.pub"), b64(good), package()).error(), "the signature was made with another key");
  std::string edited = good;
  // 13 is the length of "version:0.4.0". The package and its own signature stay good, so just the
  // check of the trusted comment can fail.
  edited.replace(edited.find("version:0.4.0"), 13, "version:9.9.9");
  EXPECT_EQ(verify(one, b64(edited), package()).error(), "the signature's trusted comment does not verify");
  EXPECT_EQ(verify(one, b64(sign("one.key", "no version here")), package()).error(), "the signature names no version");
  EXPECT_EQ(verify(one, "not base64!", package()).error(), "the signature is not Base64");
  EXPECT_EQ(verify(one, b64("untrusted comment: x\n"), package()).error(), "the signature is not a minisign signature");
  // The shape is that of a key file, but AAAA decodes to 3 bytes, not 42.
  EXPECT_FALSE(PublicKey::parse(b64("untrusted comment: x\nAAAA\n")));
}

}  // namespace
}  // namespace zarnet::minisign
