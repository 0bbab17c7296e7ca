#pragma once
// Reads a file line by line through a fixed buffer, never holding the whole file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class LineReader {
 public:
  // The longest line accepted, without its line feed (a carriage return before the line
  // feed counts).
  static constexpr size_t maxLineLength = 65535;

  enum class Result {
    line,     // `line` holds the next line
    end,      // no more lines
    tooLong,  // the next line is longer than maxLineLength
    failed,   // reading failed; `err` holds the system error text
  };

  // Reads the open file `fd`, which stays the caller's to close. `path` names the file in
  // error texts.
  LineReader(int fd, std::string path);

  // The next line, without its line feed and without one carriage return at its end. A last
  // line without a line feed is a line; an empty line is a line; an empty file has none.
  // `line` stays valid until the next call. Call no more after anything but Result::line.
  Result next(std::string_view& line, std::string& err);

 private:
  bool fill(std::string& err);

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // the unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool atEnd_ = false;  // the file has no bytes beyond end_
};
