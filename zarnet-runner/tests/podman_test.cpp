// The session container's arguments on a real Podman, as root, with a store, a
// network folder and settings of the test's own, so that nothing of the machine's
// podman is touched. Skips, saying why, when that cannot be had here.
#include "zarnet_runner/sandbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "runner_support.hpp"
#include "zarnet_platform/process.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::sandbox {
namespace {

namespace asio = boost::asio;
namespace process = zarnet_platform::process;
using testing::TempFolder;

constexpr const char* image = "localhost/zarnet-test-busybox";

struct Ran {
  process::Status status;
  std::string out;
};

// Runs podman with the arguments, the script on its standard input.
asio::awaitable<std::optional<Ran>> podman(std::vector<std::string> args, std::string script) {
  auto executor = co_await asio::this_coro::executor;
  process::Command command("podman", std::move(args));
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  auto child = process::spawn(executor, command);
  if (!child) co_return std::nullopt;
  co_await asio::async_write(*child->input(), asio::buffer(script), asio::use_awaitable);
  child->input().reset();
  Ran ran;
  boost::system::error_code ec;
  co_await asio::async_read(*child->output(), asio::dynamic_buffer(ran.out), asio::redirect_error(asio::use_awaitable, ec));
  auto status = co_await child->wait();
  if (!status) co_return std::nullopt;
  ran.status = *status;
  co_return ran;
}

TEST(RealPodman, SessionContainerOnItsInternalNetwork) {
  if (!on_path("podman")) GTEST_SKIP() << "podman is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "podman is tried here only as root";
  if (!std::filesystem::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed";

  TempFolder root("podman");
  const auto rootfs = root / "rootfs";
  std::filesystem::create_directories(rootfs / "bin");
  std::filesystem::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
  for (const char* tool : {"sh", "cat", "echo", "touch"}) std::filesystem::create_symlink("busybox", rootfs / "bin" / tool);
  testing::write_file(root / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + (root / "store").string() +
                                                 "\"\nrunroot = \"" + (root / "run").string() + "\"\n");
  // Podman cannot set its usual ulimits for nofile and nproc on this kernel by itself:
  // they come from here, with the runtime, and nothing that needs systemd.
  testing::write_file(root / "containers.conf",
                      "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
                      "[engine]\nruntime = \"runc\"\nevents_logger = \"file\"\ncgroup_manager = \"cgroupfs\"\n"
                      "[network]\nnetwork_config_dir = \"" +
                          (root / "networks").string() + "\"\n");
  testing::ScopedVariable storage("CONTAINERS_STORAGE_CONF", (root / "storage.conf").string());
  testing::ScopedVariable conf("CONTAINERS_CONF", (root / "containers.conf").string());

  const std::string id = "PodTest" + std::to_string(::getpid());
  const auto network = network_name(id);
  const auto workspace = workspace_name("did:z:a:podman-test", id);
  const Limits limits{500, 128, 32, 64, 60};
  const auto args = run_args(id, workspace, image, "runc", limits, network);

  std::string skip;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    std::vector<std::string> tar{"-C", rootfs.string(), "-cf", (root / "rootfs.tar").string(), "."};
    auto packed = co_await output(std::string("tar"), std::move(tar));
    if (!packed) {
      skip = "tar cannot pack the image";
      co_return;
    }
    std::vector<std::string> import{"import", "--change", "ENTRYPOINT [\"/bin/sh\"]", (root / "rootfs.tar").string(),
                                    image};
    if (auto imported = co_await run(Engine::Podman, std::move(import)); !imported) {
      skip = "podman cannot import an image here: " + imported.error().text();
      co_return;
    }
    std::vector<std::string> probe{"run", "--rm", "--network", "none", image, "-c", "true"};
    if (auto started = co_await run(Engine::Podman, std::move(probe)); !started) {
      skip = "podman cannot start a container here: " + started.error().text();
      co_return;
    }

    auto made = co_await run(Engine::Podman, network_create_args(network));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());

    auto first = co_await podman(args,
                                 "touch /probe 2>/dev/null && echo root=writable || echo root=read-only\n"
                                 "echo x > /tmp/probe && echo tmp=$(cat /tmp/probe)\n"
                                 "echo home=$HOME\n"
                                 "echo kept > /workspace/kept && echo wrote\n");
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_TRUE(first->status.success());
      EXPECT_EQ(first->out, "root=read-only\ntmp=x\nhome=/tmp\nwrote\n");
    }
    std::vector<std::string> exists{"container", "exists", container_name(id)};
    auto still = co_await output(Engine::Podman, exists);
    EXPECT_FALSE(still.has_value()) << "the container outlived its run";

    auto second = co_await podman(args, "echo workspace=$(cat /workspace/kept)\n");
    EXPECT_TRUE(second.has_value());
    if (second) {
      EXPECT_EQ(second->out, "workspace=kept\n");
    }

    std::vector<std::string> volume_exists{"volume", "exists", workspace};
    auto there = co_await output(Engine::Podman, volume_exists);
    EXPECT_TRUE(there.has_value());
    std::vector<std::string> rm{"volume", "rm", "--force", workspace};
    auto removed = co_await output(Engine::Podman, std::move(rm));
    EXPECT_TRUE(removed.has_value());
    auto gone = co_await output(Engine::Podman, volume_exists);
    EXPECT_FALSE(gone.has_value()) << "the volume is still there";

    std::vector<std::string> network_rm{"network", "rm", network};
    auto network_gone = co_await run(Engine::Podman, std::move(network_rm));
    EXPECT_TRUE(network_gone.has_value());
    std::vector<std::string> rmi{"rmi", "--force", image};
    co_await output(Engine::Podman, std::move(rmi));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace zarnet_runner::sandbox
