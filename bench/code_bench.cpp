// run_command's reading of a command's output against a plain pipe into cat: a
// command writing 1 GiB to stdout, its wall time and the agent's peak memory.
#include "code/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in KiB, as the highest resident size so far: it never falls, and RUSAGE_SELF
  // leaves child processes out.
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  namespace code = zarnet_agent::code;
  const char* writer = "head -c 1073741824 /dev/zero";
  using clock = std::chrono::steady_clock;

  const auto cat_start = clock::now();
  // The shell reports the pipeline's last command, so this status speaks for cat and not for head.
  const int status = std::system((std::string(writer) + " | cat > /dev/null").c_str());
  const double cat_s = std::chrono::duration<double>(clock::now() - cat_start).count();
  if (status != 0) return 1;

  code::Code workspace{.root = std::filesystem::current_path()};
  // Read before the command runs: the peak cannot be reset, so only growth beyond this mark shows
  // in the difference.
  const long idle = peak_kib();
  boost::asio::io_context ioc;
  double run_s = 0;
  std::string first;
  auto body = [&]() -> boost::asio::awaitable<void> {
    zarnet_platform::process::Command shell("sh", {"-c", writer});
    code::prepare(workspace, shell);
    const auto start = clock::now();
    auto output = co_await code::run(std::move(shell), std::chrono::seconds(600));
    run_s = std::chrono::duration<double>(clock::now() - start).count();
    first = output ? output->text().substr(0, 6) : output.error().message();
  };
  boost::asio::co_spawn(ioc, body, boost::asio::detached);
  // Blocks until the coroutine is done, so the locals it captured by reference outlive it.
  ioc.run();
  const long peak = peak_kib();
  // With 0.50 s for cat and 0.70 s for run_command the ratio prints as 1.40x.
  std::printf("cat: %.2f s, run_command: %.2f s (%.2fx, target 1.5x), peak RSS %+ld KiB over idle (target 16384); %s\n",
              cat_s, run_s, run_s / cat_s, peak - idle, first.c_str());
  return 0;
}
