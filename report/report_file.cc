/*
 * Opens and vets the run's report file and appends whole lines to it. open and check share
 * takesReport, so they judge an existing file alike. open hands its descriptor to the ReportFile,
 * which closes it in its destructor or on the first failed write; after that, write does nothing.
 */
#include "report/report_file.h"

#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// How every line of a report begins.
constexpr std::string_view reportStart = "{\"event\":";

}  // namespace

namespace {

// Whether the open file `fd` (at `path`) may take a report's lines: a regular file that is
// empty or begins as a report does.
bool takesReport(int fd, const std::string& path, std::string& reason) {
  FileInfo info;
  if (!statFd(fd, path, info, reason)) return false;
  if (!info.isRegular()) {
    reason = "not a regular file";
    return false;
  }
  if (info.size > 0) {
    // A non-empty file shorter than the prefix fails the got test, so only a file holding the
    // whole prefix is taken.
    char head[reportStart.size()];
    size_t got = 0;
    if (!readFullAt(fd, path, head, sizeof head, 0, got, reason)) return false;
    if (got != sizeof head || std::memcmp(head, reportStart.data(), sizeof head) != 0) {
      reason = "it exists and is not a report";
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<ReportFile> ReportFile::open(const std::string& path, std::string& reason) {
  ScopedFd fd;
  if (!openForAppendingNoFollow(path, 0600, fd.out(), reason)) return nullptr;
  if (!takesReport(fd.get(), path, reason)) return nullptr;
  // release passes the descriptor to the ReportFile; on the earlier returns ScopedFd still holds
  // it.
  return std::shared_ptr<ReportFile>(new ReportFile(path, fd.release()));
}

bool ReportFile::check(const std::string& path, std::string& reason) {
  FileInfo info;
  // Something exists at path, a symbolic link included, since lstat does not follow it; it is
  // opened without creating and without following, and vetted as open does.
  if (lstatPath(path, info, reason)) {
    ScopedFd fd;
    return openForAppendingNoFollow(path, 0600, fd.out(), reason, /*create=*/false) &&
           takesReport(fd.get(), path, reason);
  }
  // Any lookup failure other than ENOENT ends the check with lstatPath's reason.
  if (errno != ENOENT) return false;
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!statPath(folder, info, reason)) return false;
  if (!info.isDirectory()) {
    reason = folder + " is not a directory";
    return false;
  }
  return mayCreateIn(folder, reason);
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) closeFd(fd_);
}

void ReportFile::write(const std::string& line) {
  std::scoped_lock guard(mutex_);
  if (fd_ < 0) return;
  std::string err;
  if (writeAll(fd_, path_, line.data(), line.size(), err)) return;
  closeFd(fd_);
  // With fd_ at -1, later writes return at the check above, so the error is printed once.
  fd_ = -1;
  mPrint("Error while writing the report file " + path_ + ": " + err +
         ". Nothing more is written to it; the work goes on.");
}

std::string reportMessage(std::string_view arg) {
  return "Will be writing a report of the work to " + std::string(arg) + " from now on.";
}

std::string reportErrorLine(std::string_view arg, std::string_view reason) {
  return "Cannot use the report file " + std::string(arg) + ": " + std::string(reason);
}
