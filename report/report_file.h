#pragma once
// The run's report file (setting `report FILE`): JSON Lines, one object per event, each line
// written whole with one write as it happens, so that a run killed at any moment leaves only
// whole lines. The format is in report/json_line.h and the manual.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class ReportFile {
 public:
  // Opens `path` for appending: a new file is created with mode 0600, an existing one must
  // be a regular file that is empty or begins as a report does ({"event":), so that a
  // mistyped name never gets lines appended to a state file or anything else. The last
  // element is never followed as a symbolic link. Returns null with `reason` set (the system
  // error text, or why the file is not taken) on failure.
  static std::shared_ptr<ReportFile> open(const std::string& path, std::string& reason);
  // Whether `open` would take `path`, found without creating anything: an existing file is
  // looked at as `open` does; where nothing exists, the folder must exist and take new
  // names. False with `reason` set.
  static bool check(const std::string& path, std::string& reason);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Appends `line` (a whole line, line feed included) with one write, under the report's
  // lock, so that the lines of concurrent commands never mix. The first failure prints one
  // line and gives the report up: nothing more is written to it, and the run goes on.
  // Takes the report's lock, then, for that one line, the console lock.
  void write(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  ReportFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  std::mutex mutex_;  // guards fd_ and the file's end
  int fd_;            // -1 once the report has been given up
};

// "Will be writing a report of the work to " + arg + " from now on."
std::string reportMessage(std::string_view arg);

// "Cannot use the report file " + arg + ": " + reason
std::string reportErrorLine(std::string_view arg, std::string_view reason);
