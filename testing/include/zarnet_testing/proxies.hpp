#pragma once
// Real proxies from the system for the tests of the HTTP clients: tinyproxy with Basic
// credentials and microsocks (SOCKS5), each in the foreground on a free loopback port
// of its own, ended by its pid when the value goes.
//
//   zarnet_testing::Tinyproxy proxy(ca.folder());   // its configuration goes there
//   ASSERT_TRUE(proxy.running()) << "tinyproxy is not installed";
//   http::Proxy::at(proxy.url());                   // http://zarnet:s3cret@127.0.0.1:PORT
//   zarnet_testing::Microsocks socks;
//   http::Proxy::at(socks.url());                   // socks5h://127.0.0.1:PORT
//
// A proxy that cannot start (not installed, or its port taken meanwhile three times)
// is not running; the test says so instead of hanging.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace zarnet_testing {

// A loopback port that was free a moment ago.
unsigned short free_port();

// A program from the system, started with its output thrown away, waited for until it
// accepts connections on `port` (at most a second).
class Program {
public:
  Program(std::vector<std::string> args, unsigned short port);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }

private:
  pid_t pid_ = 0;
};

// tinyproxy asking for Basic credentials (user "zarnet", password "s3cret"). It adds
// its Via header to every request it passes on.
class Tinyproxy {
public:
  static constexpr std::string_view user = "zarnet";
  static constexpr std::string_view password = "s3cret";

  explicit Tinyproxy(const std::filesystem::path& folder);
  bool running() const { return program_ && program_->running(); }
  unsigned short port() const { return port_; }
  // The proxy's address with the credentials given ("user:password@", or "" for none).
  std::string url(std::string_view credentials = "zarnet:s3cret@") const;

private:
  unsigned short port_ = 0;
  std::filesystem::path config_;
  std::optional<Program> program_;
};

// microsocks: SOCKS5 without credentials.
class Microsocks {
public:
  Microsocks();
  bool running() const { return program_ && program_->running(); }
  unsigned short port() const { return port_; }
  // "socks5h://127.0.0.1:PORT", or with another SOCKS scheme.
  std::string url(std::string_view scheme = "socks5h") const;

private:
  unsigned short port_ = 0;
  std::optional<Program> program_;
};

}  // namespace zarnet_testing
