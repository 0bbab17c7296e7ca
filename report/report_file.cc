#include "report/report_file.h"

#include <cstring>

#include "app/console.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// How every line of a report begins.
constexpr std::string_view reportStart = "{\"event\":";

}  // namespace

std::shared_ptr<ReportFile> ReportFile::open(const std::string& path, std::string& reason) {
  ScopedFd fd;
  if (!openForAppendingNoFollow(path, 0600, fd.out(), reason)) return nullptr;
  FileInfo info;
  if (!statFd(fd.get(), path, info, reason)) return nullptr;
  if (!info.isRegular()) {
    reason = "not a regular file";
    return nullptr;
  }
  if (info.size > 0) {
    char head[reportStart.size()];
    size_t got = 0;
    if (!readFullAt(fd.get(), path, head, sizeof head, 0, got, reason)) return nullptr;
    if (got != sizeof head || std::memcmp(head, reportStart.data(), sizeof head) != 0) {
      reason = "it exists and is not a report";
      return nullptr;
    }
  }
  return std::shared_ptr<ReportFile>(new ReportFile(path, fd.release()));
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
