// Notes when it started, then becomes the agent host: how the runner benchmark sees
// the moment the host is running. The note goes to host-started in $TMP, a variable the
// process engine keeps.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (const char* folder = std::getenv("TMP")) {
    const std::string file = std::string(folder) + "/host-started";
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dprintf(fd, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      close(fd);
    }
  }
  execv(ZARNET_AGENT_HOST, argv);
  std::perror("host_mark: cannot run the agent host");
  return 127;
}
