#pragma once
// A certificate authority made fresh for each test run, so that TLS tests exercise
// real chain and host-name verification without any key committed to the tree.
//
//   zarnet_testing::TestCa ca;                         // CA key and certificate
//   auto leaf = ca.leaf({"127.0.0.1", "localhost"});   // server certificate + key
//   zarnet_testing::TrustCa trust{ca};                 // clients trust it (env vars)
//
// Everything lives in a temporary folder that the TestCa removes when destroyed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarnet_testing {

// A server certificate signed by the test CA, and its private key (PEM files).
struct Leaf {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestCa {
public:
  // Makes the CA (EC P-256, valid from an hour ago for a day). Aborts on failure:
  // a test cannot go on without it.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM file of the CA certificate: what a client must trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& folder() const { return folder_; }

  // A leaf for the given names; each is an IP address (v4 or v6) or a DNS name and
  // becomes one subjectAltName entry. The first name is also the common name.
  Leaf leaf(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

private:
  struct Keys;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  Keys* keys_ = nullptr;
  unsigned serial_ = 1;
};

// Sets an environment variable for the guard's lifetime and restores it after.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the standard trust variables (SSL_CERT_FILE, CURL_CA_BUNDLE) at the test CA,
// which replaces the system store for the guard's lifetime.
class TrustCa {
public:
  explicit TrustCa(const TestCa& ca);

private:
  ScopedEnv ssl_cert_file_;
  ScopedEnv curl_ca_bundle_;
};

}  // namespace zarnet_testing
