#pragma once
// What the git tests share: a recording `git` first on PATH that logs each call's
// arguments and environment and then runs the real git, a resolver whose answers a
// test sets, a test git host trusted through GIT_SSL_CAINFO, and a network of the
// test's own where fake APIs can take port 443.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "relay/relay_support.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_testing/git_host.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_runner::git::testing {

namespace asio = boost::asio;
using relay::testing::TempDir;

// One recorded git call.
struct Call {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=VALUE"

  std::optional<std::string> env(std::string_view name) const {
    for (const auto& e : environment) {
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    }
    return std::nullopt;
  }
};

inline std::string path_with_first(const std::filesystem::path& folder) {
  const char* old = std::getenv("PATH");
  return folder.string() + ":" + (old ? old : "/usr/bin:/bin");
}

class RecordingGit {
public:
  RecordingGit() : path_value_(write_script(dir_.path())) {}

  std::vector<Call> calls() const {
    std::ifstream in(dir_.path() / "log");
    std::vector<Call> calls;
    std::string line;
    Call call;
    while (std::getline(in, line)) {
      if (line.starts_with("pid ")) {
        call = Call{};
        call.pid = static_cast<pid_t>(std::stol(line.substr(4)));
      } else if (line.starts_with("arg ")) {
        call.args.push_back(line.substr(4));
      } else if (line.starts_with("env ")) {
        call.environment.push_back(line.substr(4));
      } else if (line == "end") {
        calls.push_back(call);
      }
    }
    return calls;
  }

private:
  static std::string write_script(const std::filesystem::path& dir) {
    const auto script = dir / "git";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "{ printf 'pid %s\\n' \"$$\"; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done;"
          << " env | sed 's/^/env /'; printf 'end\\n'; } >> '" << (dir / "log").string() << "'\n"
          << "exec /usr/bin/git \"$@\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return path_with_first(dir);
  }

  TempDir dir_;
  std::string path_value_;
  zarnet_testing::ScopedEnv path_env_{"PATH", path_value_};
};

// Answers lookups from a table; a name not in it has no address. Counts lookups.
struct Names {
  std::map<std::string, std::vector<std::string>> table;
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  proxy::Resolve resolver() const {
    return [table = table, lookups = lookups](std::string host, std::uint16_t)
               -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::error_code>> {
      ++*lookups;
      const auto it = table.find(host);
      if (it == table.end()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      std::vector<asio::ip::address> addresses;
      for (const auto& a : it->second) addresses.push_back(asio::ip::make_address(a));
      co_return addresses;
    };
  }
};

// A test CA trusted by git, and a git host with a leaf that also names `name`.
struct Host {
  explicit Host(std::string name = "git.zarnet.test", zarnet_testing::GitHostOptions options = {})
      : host(ca.leaf({"127.0.0.1", name}), std::move(options)) {}

  GitAccess access(std::string_view repo, std::string_view host_name = "127.0.0.1") const {
    GitAccess a;
    a.set_name("origin");
    a.set_url(host.url(repo, host_name));
    a.set_host(zarnet::api::v1::GIT_HOST_GITHUB);
    a.set_username(host.options().user);
    a.set_token(host.options().token);
    return a;
  }

  zarnet_testing::TestCa ca;
  zarnet_testing::ScopedEnv trust{"GIT_SSL_CAINFO", ca.ca_file().string()};
  zarnet_testing::GitHost host;
};

// Moves the test process into a network namespace of its own with loopback up, so
// that its fakes can take port 443. Tests run as root, as CI does.
inline bool private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace zarnet_runner::git::testing
