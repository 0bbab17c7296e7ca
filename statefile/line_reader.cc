#include "statefile/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sys/sys.h"

namespace {

// Large enough for the longest line with its line feed, and for few system calls.
constexpr size_t bufferSize = size_t{256} << 10;

std::string_view withoutCarriageReturn(const char* start, size_t length) {
  if (length > 0 && start[length - 1] == '\r') --length;
  return std::string_view(start, length);
}

}  // namespace

LineReader::LineReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(bufferSize) {}

LineReader::Result LineReader::next(std::string_view& line, std::string& err) {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const size_t available = end_ - begin_;
    // A line feed further on than this would end a line that is too long.
    const size_t searched = std::min(available, maxLineLength + 1);
    const void* feed = std::memchr(start, '\n', searched);
    if (feed != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(feed) - start);
      begin_ += length + 1;
      line = withoutCarriageReturn(start, length);
      return Result::line;
    }
    if (available > maxLineLength) return Result::tooLong;
    if (atEnd_) {
      if (available == 0) return Result::end;
      begin_ = end_;
      line = withoutCarriageReturn(start, available);
      return Result::line;
    }
    if (!fill(err)) return Result::failed;
  }
}

bool LineReader::fill(std::string& err) {
  // Move the unfinished line to the front; it is shorter than the buffer, so room remains.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size_t got = 0;
  if (!readSome(fd_, path_, buffer_.data() + end_, buffer_.size() - end_, got, err)) return false;
  end_ += got;
  if (got == 0) atEnd_ = true;
  return true;
}
