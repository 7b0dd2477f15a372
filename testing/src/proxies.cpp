/*
 * Runs tinyproxy and microsocks as child processes on loopback ports and stops them when their
 * objects go. free_port lets the system choose a port and releases it again, so another process
 * can take it before the child binds it. Program therefore waits until the port accepts
 * connections and clears its pid if the child exits first. The two proxy constructors try up to
 * three times, each with a new port.
 */
#include "zarnet_testing/proxies.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace zarnet_testing {

namespace {

bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Program::Program(std::vector<std::string> args, unsigned short port) {
  // The pointers refer to the strings in args, which live until the spawn is done. The list must
  // end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = 0;
    return;
  }
  // 500 rounds of 2 ms give the child about a second.
  for (int i = 0; i < 500 && !accepts(port); ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;  // it could not start (the port was taken meanwhile)
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Program::~Program() {
  // The test matters: kill with pid 0 would signal the caller's whole process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Tinyproxy::Tinyproxy(const std::filesystem::path& folder) : config_(folder / "tinyproxy.conf") {
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    port_ = free_port();
    {
      // The inner scope closes the file, so its text is written out before the child reads it.
      std::ofstream out(config_);
      out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Critical\n"
          << "BasicAuth " << user << ' ' << password << '\n';
    }
    program_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config_.string()}, port_);
  }
}

std::string Tinyproxy::url(std::string_view credentials) const {
  return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port_);
}

Microsocks::Microsocks() {
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    port_ = free_port();
    program_.emplace(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, port_);
  }
}

std::string Microsocks::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace zarnet_testing
