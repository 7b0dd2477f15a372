#pragma once
// Real Podman for the runner's tests: as root with runc, with a store, a network folder
// and settings of the test's own, so that nothing of the machine's podman is touched,
// and one such test at a time on the machine (they all use the default network's
// bridge). Images are made here from local files, since no registry is reached: the
// static busybox, and the agent host (stripped) with the libraries it links.
//
//   RealPodman podman("session");
//   if (podman.skip()) GTEST_SKIP() << *podman.skip();
//   auto made = podman.make_image("localhost/zarnet-test-agent", {"/usr/local/bin/zarnet-agent-host"}, true);

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runner_support.hpp"
#include "zarnet_runner/sessions/sandbox.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::testing {

class RealPodman {
 public:
  explicit RealPodman(const std::string& name) : root_("podman-" + name) {
    if (!sandbox::on_path("podman")) {
      skip_ = "podman is not installed";
    } else if (::geteuid() != 0) {
      skip_ = "podman is tried here only as root";
    } else if (!std::filesystem::exists("/bin/busybox")) {
      skip_ = "busybox-static is not installed";
    } else if (!std::filesystem::exists("/usr/lib/podman/netavark")) {
      skip_ = "netavark is not installed";
    }
    if (skip_) return;
    const auto lock = std::filesystem::temp_directory_path() / "zarnet-runner-real-podman.lock";
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    // Podman's clean-up of a container refuses a run root of more than 50 characters,
    // and then its `run` waits 20 s for a clean-up that never comes.
    run_root_ = std::filesystem::temp_directory_path() / ("zarnet-podman-" + std::to_string(::getpid()));
    std::filesystem::create_directories(run_root_);
    write_file(root_ / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + (root_ / "store").string() +
                                           "\"\nrunroot = \"" + run_root_.string() + "\"\n");
    // Podman cannot set its usual ulimits for nofile and nproc on this kernel by itself:
    // they come from here, with the runtime, and nothing that needs systemd.
    write_file(root_ / "containers.conf",
               "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
               "[engine]\nruntime = \"runc\"\nevents_logger = \"file\"\ncgroup_manager = \"cgroupfs\"\n"
               "[network]\nnetwork_config_dir = \"" +
                   (root_ / "networks").string() + "\"\n");
    storage_.emplace("CONTAINERS_STORAGE_CONF", (root_ / "storage.conf").string());
    conf_.emplace("CONTAINERS_CONF", (root_ / "containers.conf").string());
  }

  ~RealPodman() {
    if (skip_) return;
    // Whatever a failed test left: its containers, then its networks and images.
    for (std::vector<std::string> args : {std::vector<std::string>{"rm", "--all", "--force", "--time", "0"},
                                          std::vector<std::string>{"network", "prune", "--force"},
                                          std::vector<std::string>{"rmi", "--all", "--force"}}) {
      podman(std::move(args));
    }
    std::error_code ec;
    std::filesystem::remove_all(run_root_, ec);
    if (lock_ >= 0) ::close(lock_);
  }

  RealPodman(const RealPodman&) = delete;
  RealPodman& operator=(const RealPodman&) = delete;

  // Why real podman cannot be tried here, or nothing.
  const std::optional<std::string>& skip() const { return skip_; }
  const TempFolder& root() const { return root_; }

  // Runs podman (with the runner's own options) to its end: its output, or nothing
  // when it failed.
  static std::optional<std::string> podman(std::vector<std::string> args) {
    std::optional<std::string> out;
    zarnet_testing::run([&]() -> boost::asio::awaitable<void> {
      out = co_await sandbox::output(sandbox::Engine::Podman, std::move(args));
    });
    return out;
  }

  // An image of busybox and, with `agent_host`, the agent host at
  // /usr/local/bin/zarnet-agent-host with every library it links; its entry point the
  // given command. The error's text when it cannot be made.
  std::optional<std::string> make_image(const std::string& image, const std::vector<std::string>& entrypoint,
                                        bool agent_host) {
    const auto rootfs = root_ / ("rootfs-" + std::to_string(images_++));
    std::filesystem::create_directories(rootfs / "bin");
    std::filesystem::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
    for (const char* tool : {"sh", "cat", "echo", "touch", "sleep", "du"}) {
      std::filesystem::create_symlink("busybox", rootfs / "bin" / tool);
    }
    if (agent_host) {
      std::filesystem::create_directories(rootfs / "usr" / "local" / "bin");
      const auto host = rootfs / "usr" / "local" / "bin" / "zarnet-agent-host";
      if (!output("strip", {"-o", host.string(), ZARNET_AGENT_HOST})) return "strip cannot copy the agent host";
      const auto linked = output("ldd", {ZARNET_AGENT_HOST});
      if (!linked) return "ldd cannot list the agent host's libraries";
      for (const auto& library : libraries(*linked)) {
        const auto inside = rootfs / std::filesystem::path(library).relative_path();
        std::filesystem::create_directories(inside.parent_path());
        std::filesystem::copy_file(library, inside, std::filesystem::copy_options::overwrite_existing);
      }
    }
    const auto tar = (root_ / "rootfs.tar").string();
    if (!output("tar", {"-C", rootfs.string(), "-cf", tar, "."})) return "tar cannot pack the image";
    std::vector<std::string> import{"import", "--change", "ENTRYPOINT " + nlohmann::json(entrypoint).dump(), tar,
                                    image};
    if (!podman(std::move(import))) return "podman cannot import an image here";
    std::error_code ec;
    std::filesystem::remove_all(rootfs, ec);
    return std::nullopt;
  }

  // The default network's gateway on the machine, once a container holds its bridge:
  // where the test's servers listen for the containers.
  static std::optional<std::string> bridge_address() {
    auto address = podman({"network", "inspect", "podman", "--format", "{{range .Subnets}}{{.Gateway}}{{end}}"});
    if (!address) return std::nullopt;
    while (!address->empty() && (address->back() == '\n' || address->back() == ' ')) address->pop_back();
    if (address->empty()) return std::nullopt;
    return address;
  }

  static bool exists(const std::string& kind, const std::string& name) {
    return podman({kind, "exists", name}).has_value();
  }

 private:
  static std::optional<std::string> output(std::string program, std::vector<std::string> args) {
    std::optional<std::string> out;
    zarnet_testing::run([&]() -> boost::asio::awaitable<void> {
      out = co_await sandbox::output(std::move(program), std::move(args));
    });
    return out;
  }

  // The absolute paths in ldd's lines: "name => /path (0x…)" and "/path (0x…)".
  static std::vector<std::string> libraries(const std::string& listing) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    while (at < listing.size()) {
      const auto end = std::min(listing.find('\n', at), listing.size());
      const auto line = listing.substr(at, end - at);
      at = end + 1;
      const auto arrow = line.find("=> ");
      auto start = arrow == std::string::npos ? line.find('/') : line.find('/', arrow);
      if (start == std::string::npos) continue;
      const auto stop = line.find(' ', start);
      paths.push_back(line.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    }
    return paths;
  }

  TempFolder root_;
  std::optional<std::string> skip_;
  std::filesystem::path run_root_;
  int lock_ = -1;
  std::optional<ScopedVariable> storage_;
  std::optional<ScopedVariable> conf_;
  unsigned images_ = 0;
};

}  // namespace zarnet_runner::testing
