/*
 * Runs the program binary as a child for end-to-end tests and offers the file helpers the tests
 * check results with. runBinary spawns it with piped standard input and output, gathers standard
 * output into a RunResult and turns the wait status into one number. The EndToEnd fixture gives
 * each test a fresh temporary root and removes it afterwards. runStoppedAt runs the program under
 * strace, which freezes it with SIGSTOP at a chosen call on one path. It then calls `swap` while
 * the program is frozen, detaches strace and lets the program finish.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <functional>
#include <signal.h>

extern char** environ;

namespace fs = std::filesystem;

// The order is prefix, then the binary, then `args`; asNobody puts setpriv before even the prefix.
// So with prefix {"sh", "-c", script}, sh is what gets spawned and the binary lands in $0.
RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = options.prefix;
  if (options.asNobody) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  argv.push_back(BINARY_PATH);
  argv.insert(argv.end(), args.begin(), args.end());

  // Copying into a map lets later keys win: TZ is forced to UTC, but options.env may still
  // override it. Entries without '=' are dropped, and the child gets the variables sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TZ"] = "UTC";
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  // These pointers point into argv and envStrings, so both must stay alive and unchanged until
  // posix_spawnp returns.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int outPipe[2], inPipe[2];
  // O_CLOEXEC lets the child keep only the dup2 copies at 0 and 1. Standard error is not
  // redirected and is not captured, so `lines` holds standard output only.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read below would never see end of file and would
  // block after the child exits.
  close(outPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << cargv[0] << ": " << std::strerror(rc);
    close(outPipe[0]);
    close(inPipe[1]);
    return {};
  }
  // Feed standard input from another thread so a full pipe cannot deadlock us.
  std::thread feeder([fd = inPipe[1], input = options.input] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  RunResult result;
  char buffer[65536];
  for (;;) {
    // This reads until end of file, which comes only once every holder of the write end has closed
    // it, so that includes any children the program leaves behind. EINTR is retried, and any other
    // error ends the output.
    const ssize_t n = read(outPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death becomes 128 + signal, so SIGPIPE (13) gives 141 and can never be confused with
  // exit statuses 0 or 100.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream in(result.out);
  // The output is split on '\n'. A trailing newline adds no empty last line.
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// This is true only when strace can start the binary with no arguments and that traced run exits
// with 0.
bool straceWorks() {
  RunOptions traced;
  traced.prefix = {"strace", "-f", "-qq", "-o", "/dev/null"};
  return runBinary({}, traced).status == 0;
}

std::vector<std::string> sortedLines(const RunResult& r) {
  std::vector<std::string> lines = r.lines;
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Parent directories are created first, and errors there are ignored. A failed open or write shows
// up only through the stream state checked below.
void writeFile(const std::string& path, const std::string& contents) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The result keeps the permission bits plus setuid, setgid and sticky, so a regular file with
// st_mode 0100640 gives 0640. lstat reports on a symlink itself.
uint32_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

FileTime modTimeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path;
    return {};
  }
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// UTIME_OMIT leaves the access time untouched. AT_SYMLINK_NOFOLLOW sets a symlink's own time
// rather than its target's.
void setModTime(const std::string& path, FileTime t) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t.sec;
  times[1].tv_nsec = t.nsec;
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
  }
}

void setMode(const std::string& path, uint32_t mode) {
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
}

// Each entry becomes "d rel/", "l rel -> target" or "f rel " followed by at most the first 40
// bytes of the contents. The list is sorted, so the order of the walk does not matter. Symlinked
// directories are not entered. On an error, including a missing root, the walk stops early and no
// failure is reported.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out.push_back("l " + rel + " -> " + fs::read_symlink(p).string());
    } else if (fs::is_directory(st)) {
      out.push_back("d " + rel + "/");
    } else {
      out.push_back("f " + rel + " " + readFile(p.string()).substr(0, 40));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// This maps each regular file's path relative to `root` to its full contents. Symlinks and
// directories are left out.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out[it->path().lexically_relative(root).string()] = readFile(it->path().string());
    }
  }
  return out;
}

// TMPDIR is used when it is set and not empty, otherwise /tmp.
void EndToEnd::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/twinsel-e2e-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) FAIL() << "mkdtemp: " << std::strerror(errno);
  // Mode 0777 lets a run as uid 65534 (asNobody) work under the root. The canonical path has no
  // symlinks, so paths built from `root` compare equal to fully resolved ones.
  chmod(templ.c_str(), 0777);
  root = fs::canonical(templ).string();
}

// When KEEP_TEST_TMP is exactly "1", the tree is kept and its path is printed.
void EndToEnd::TearDown() {
  const char* keep = std::getenv("KEEP_TEST_TMP");
  if (keep != nullptr && std::string(keep) == "1") {
    std::printf("kept %s\n", root.c_str());
    return;
  }
  // Tests may leave read-only directories behind; open them up so the removal works.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is opened up as it is reached, before the iterator descends into it. That is
    // what lets a read-only directory's contents be listed and removed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root, ec);
}

namespace {

// Starts `args` with standard output in `outPath` and standard error closed to /dev/null
// (strace's notes go there), in working directory `cwd`.
pid_t spawnTo(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& outPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `limit` for `pid`; its exit status, 128 + signal, or -1 if it is still running.
int waitFor(pid_t pid, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (r < 0 || Clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The process that thread `tid` belongs to, or -1.
pid_t threadGroupOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return -1;
}

}  // namespace

// strace traces only `calls` that touch `name` (-P) and injects SIGSTOP into them. Its log goes to
// trace.txt, and the program inherits strace's standard output, out.txt.
int runStoppedAt(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& name, const std::string& calls, int stops,
                 const std::string& scratch, const std::function<void()>& swap,
                 std::vector<std::string>& lines, const std::string& match) {
  using Clock = std::chrono::steady_clock;
  const std::string trace = scratch + "/trace.txt";
  const std::string out = scratch + "/out.txt";
  // With when=1 only the first such call is stopped. With "1+" every one is, so the loop below can
  // let through stops whose call does not contain `match`.
  const std::string when = match.empty() ? "1" : "1+";
  std::vector<std::string> traced = {
      "strace", "-f", "-qq", "-o", trace, "-P", name, "-e", "trace=" + calls,
      "-e", "inject=" + calls + ":signal=SIGSTOP:when=" + when, BINARY_PATH};
  traced.insert(traced.end(), args.begin(), args.end());
  const pid_t strace = spawnTo(traced, cwd, out);
  EXPECT_GT(strace, 0);
  if (strace <= 0) return -1;
  // Each stop is a line of its own in the trace, begun by the id of the task that stopped;
  // the whole program has stopped once strace notes it after that line. The call that
  // stopped is the line of that task just before it.
  const std::string stopLine = "--- SIGSTOP {";
  pid_t program = -1;
  size_t seen = 0;  // where the search for the next stop begins
  for (int stop = 1; stop <= stops;) {
    bool stopped = false;
    bool counts = false;
    for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      const std::string t = contentsOf(trace);
      const size_t at = t.find(stopLine, seen);
      // A stop is taken only once strace has written both the signal line and its "stopped by
      // SIGSTOP" note.
      if (at != std::string::npos && t.find("stopped by SIGSTOP", at) != std::string::npos) {
        const size_t lineEnd = t.rfind('\n', at);
        const size_t lineStart = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        // The task id is the first word of the signal line.
        const std::string tid = t.substr(lineStart, t.find(' ', lineStart) - lineStart);
        program = threadGroupOf(static_cast<pid_t>(std::stol(tid)));
        counts = match.empty();
        // This walks upward line by line to that task's last call line, skipping its other signal
        // lines. It keeps going past a "resumed>" line that does not match, so the unfinished
        // start of the same call is checked as well.
        for (size_t end = lineStart; !counts && end > 0;) {
          const size_t begin = t.rfind('\n', end - 1);
          const size_t from = begin == std::string::npos ? 0 : begin + 1;
          const std::string line = t.substr(from, end - from);
          if (line.starts_with(tid + " ") && line.find(" --- ") == std::string::npos) {
            counts = line.find(match) != std::string::npos;
            // A call that another task's line cut in two: its start is further up.
            if (line.find(" resumed>") == std::string::npos) break;
          }
          if (begin == std::string::npos) break;
          end = begin;
        }
        // The next search starts past this signal line, so each stop is counted once.
        seen = at + 1;
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!stopped || program <= 0) {
      kill(strace, SIGKILL);
      waitFor(strace, std::chrono::seconds(10));
      ADD_FAILURE() << "the program never stopped " << stop << " times at " << name << "\n"
                    << contentsOf(trace) << contentsOf(out);
      return -1;
    }
    // The stop that makes `stops` matching calls is left frozen for `swap`. Every other stop is
    // resumed.
    if (counts && stop == stops) break;
    if (counts) ++stop;
    EXPECT_EQ(0, kill(program, SIGCONT));
  }
  swap();
  // Let strace go (its end detaches the program, which stays stopped and becomes this
  // test's child), so that no later call stops the program again, then let it go on.
  kill(strace, SIGKILL);
  waitFor(strace, std::chrono::seconds(20));
  EXPECT_EQ(0, kill(program, SIGCONT));
  // If the program is still running after 20 s, it is killed and -1 is returned.
  const int status = waitFor(program, std::chrono::seconds(20));
  if (status < 0) {
    kill(program, SIGKILL);
    waitFor(program, std::chrono::seconds(10));
  }
  // Only the program's standard output is returned here; strace's own notes went to trace.txt.
  lines = linesOf(contentsOf(out));
  return status;
}

