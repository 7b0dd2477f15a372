/*
 * Checks the test certificate authority from outside: the openssl program, which must be on the
 * PATH, judges the files it writes, and the environment is read during and after its lifetime.
 * Status 0 means openssl accepted a certificate. A missing openssl also gives non-zero, so the
 * refusals only mean something beside the accepting checks.
 */
#include "zarnet_testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // This is the wait status, not the bare exit code: exit code 1 arrives as 256 on Linux. Compare
  // it with 0 only.
  return {out, ::pclose(p)};
}

TEST(TestCa, LeafVerifiesAgainstTheCaForItsNames) {
  zarnet_testing::TestCa ca;
  const auto leaf = ca.leaf({"127.0.0.1", "localhost"});
  const std::string verify = "openssl verify -purpose sslserver -CAfile " + ca.ca_file().string();
  EXPECT_EQ(run(verify + " -verify_ip 127.0.0.1 " + leaf.cert.string()).second, 0);
  EXPECT_EQ(run(verify + " -verify_hostname localhost " + leaf.cert.string()).second, 0);
  EXPECT_NE(run(verify + " -verify_hostname other.test " + leaf.cert.string()).second, 0);

  const auto other = ca.leaf({"other.test"});
  EXPECT_EQ(run(verify + " -verify_hostname other.test " + other.cert.string()).second, 0);
  EXPECT_NE(run(verify + " -verify_ip 127.0.0.1 " + other.cert.string()).second, 0);

  // No name is checked here, so the unrelated issuer alone must cause the refusal.
  zarnet_testing::TestCa stranger;
  EXPECT_NE(run("openssl verify -CAfile " + stranger.ca_file().string() + " " + leaf.cert.string())
                .second,
            0);
}

// One variable starts set and the other unset, to cover both ways of restoring.
TEST(TestCa, FolderIsRemovedAndTrustIsRestored) {
  ::setenv("SSL_CERT_FILE", "before", 1);
  ::unsetenv("CURL_CA_BUNDLE");
  std::filesystem::path folder;
  {
    zarnet_testing::TestCa ca;
    folder = ca.folder();
    EXPECT_TRUE(std::filesystem::exists(ca.ca_file()));
    // Declared after `ca`, so it is destroyed first, while `ca` still exists.
    zarnet_testing::TrustCa trust{ca};
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), ca.ca_file().string());
    EXPECT_EQ(std::getenv("CURL_CA_BUNDLE"), ca.ca_file().string());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "before");
  EXPECT_EQ(std::getenv("CURL_CA_BUNDLE"), nullptr);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
