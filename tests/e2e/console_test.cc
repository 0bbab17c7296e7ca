// Console streams end to end: a run whose standard streams are closed carries on, and the
// files it opens never take their numbers (or console lines would land in a copy or a
// state file, and answers would be read from a file being hashed).

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

// The process whose command line holds `word`, or -1.
pid_t processWithArgument(const std::string& word) {
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    if (cmdline.find(std::string(1, '\0') + word + '\0') != std::string::npos) {
      found = std::stoi(name);
      break;
    }
  }
  closedir(proc);
  return found;
}

std::string linkOf(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "(closed)" : std::string(buffer, static_cast<size_t>(n));
}

// The program is started with all three standard streams closed and loads a named pipe,
// which holds it open while the test looks at its descriptors.
TEST_F(EndToEnd, ClosedStandardStreamsAreNeverTakenByFiles) {
  const std::string pipe = at("state.pipe");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0666));
  std::atomic<bool> ended{false};
  std::array<std::string, 3> streams;
  std::thread holder([&] {
    int fd = -1;  // opens once the load has opened the other end
    while (!ended && (fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    const pid_t pid = processWithArgument(pipe);
    for (int i = 0; i < 3; ++i) {
      streams[i] = linkOf("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(i));
    }
    close(fd);  // an empty state file
  });
  RunOptions closed;
  closed.prefix = {"sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"};
  const RunResult r = runBinary({"load", pipe}, closed);
  ended = true;
  holder.join();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ("/dev/null", streams[i]) << "descriptor " << i;
}

}  // namespace
