#include "sys/ring_reader.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

struct RingReader::Impl {
  // The buffers are not cleared: a page is touched only once a read fills it.
  explicit Impl(size_t l) : limit(l), buffers(new uint8_t[maxFiles * l]) {}
  ~Impl() {
    if (live) io_uring_queue_exit(&ring);
  }
  io_uring ring{};
  bool live = false;  // ring was set up
  const size_t limit;
  std::unique_ptr<uint8_t[]> buffers;  // limit bytes for each file
  std::array<struct statx, maxFiles> statuses{};  // each file's entry after its close
};

namespace {

FileInfo fileInfoOf(const struct statx& st) {
  FileInfo info;
  info.mode = st.stx_mode;
  info.modTime = Timestamp{st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  info.changeTime = Timestamp{st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
  info.size = static_cast<int64_t>(st.stx_size);
  info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.inode = st.stx_ino;
  return info;
}

}  // namespace

RingReader::RingReader(size_t limit) {
  auto impl = std::make_unique<Impl>(limit);
  if (io_uring_queue_init(4 * maxFiles, &impl->ring, 0) != 0) return;
  impl->live = true;
  // One direct descriptor per file of a read: an open, its read and its close are linked in
  // the ring, so the descriptor never enters the process's table. Kernels before 5.19 cannot
  // set up empty slots, and go without the ring.
  if (io_uring_register_files_sparse(&impl->ring, maxFiles) != 0) return;
  impl_ = std::move(impl);
}

RingReader::~RingReader() = default;

bool RingReader::complete(unsigned count, const std::function<void(uint64_t, int)>& onDone) {
  io_uring* ring = &impl_->ring;
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(ring, count);
  } while (submitted == -EINTR);
  // Every request that went in is waited for, so that none is left writing into the buffers
  // once this returns.
  const int expected = std::max(submitted, 0);
  int seen = 0;
  while (seen < expected) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(ring, &cqe);
    if (waited == -EINTR) continue;
    if (waited != 0) break;
    onDone(io_uring_cqe_get_data64(cqe), cqe->res);
    io_uring_cqe_seen(ring, cqe);
    ++seen;
  }
  if (seen < expected) {
    // Requests may still be running: the ring and its buffers are left to them, never freed.
    static_cast<void>(impl_.release());
    return false;
  }
  if (submitted != static_cast<int>(count)) {
    // A ring that took only part of the requests is not used again.
    impl_.reset();
    return false;
  }
  return true;
}

bool RingReader::look(int dirFd, std::span<const char* const> names,
                            std::span<FileInfo> out) {
  for (FileInfo& o : out) o.size = -1;
  if (impl_ == nullptr) return false;
  const size_t n = std::min({names.size(), out.size(), maxFiles});
  io_uring* ring = &impl_->ring;
  for (size_t i = 0; i < n; ++i) {
    io_uring_sqe* status = io_uring_get_sqe(ring);
    io_uring_prep_statx(status, dirFd, names[i], AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_BASIC_STATS, &impl_->statuses[i]);
    io_uring_sqe_set_data64(status, i);
  }
  bool looked[maxFiles] = {};
  if (!complete(static_cast<unsigned>(n), [&](uint64_t i, int res) { looked[i] = res == 0; })) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (looked[i]) out[i] = fileInfoOf(impl_->statuses[i]);
  }
  return true;
}

const uint8_t* RingReader::bytes(size_t i) const {
  return impl_->buffers.get() + i * impl_->limit;
}

bool RingReader::read(int dirFd, std::span<const char* const> names,
                            std::span<const size_t> wants, std::span<ssize_t> got) {
  std::array<int, maxFiles> dirFds;
  dirFds.fill(dirFd);
  return read(dirFds, names, wants, got);
}

bool RingReader::read(std::span<const int> dirFds, std::span<const char* const> names,
                            std::span<const size_t> wants, std::span<ssize_t> got,
                            std::span<FileInfo> after) {
  std::fill(got.begin(), got.end(), -1);
  for (FileInfo& a : after) a.size = -1;
  if (impl_ == nullptr) return false;
  size_t n = std::min({dirFds.size(), names.size(), wants.size(), got.size(), maxFiles});
  const bool look = !after.empty();
  if (look) n = std::min(n, after.size());
  const unsigned perFile = look ? 4 : 3;
  io_uring* ring = &impl_->ring;
  // Each file is an open into slot i, linked to its read, hard-linked to its close: the
  // read and the close are cancelled when the open fails, and the close runs whatever the
  // read did. A look at the entry, where asked for, is hard-linked to the close.
  constexpr uint64_t openTag = 0, readTag = 1, closeTag = 2, statusTag = 3;
  bool looked[maxFiles] = {};
  for (size_t i = 0; i < n; ++i) {
    io_uring_sqe* open = io_uring_get_sqe(ring);
    // A direct descriptor is never inherited: O_CLOEXEC is refused for it.
    io_uring_prep_openat_direct(open, dirFds[i], names[i],
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0,
                                static_cast<unsigned>(i));
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(open, i << 2 | openTag);
    io_uring_sqe* readSqe = io_uring_get_sqe(ring);
    io_uring_prep_read(readSqe, static_cast<int>(i), impl_->buffers.get() + i * impl_->limit,
                       static_cast<unsigned>(std::min(wants[i], impl_->limit)), 0);
    readSqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(readSqe, i << 2 | readTag);
    io_uring_sqe* close = io_uring_get_sqe(ring);
    io_uring_prep_close_direct(close, static_cast<unsigned>(i));
    io_uring_sqe_set_data64(close, i << 2 | closeTag);
    if (!look) continue;
    close->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe* status = io_uring_get_sqe(ring);
    io_uring_prep_statx(status, dirFds[i], names[i], AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_BASIC_STATS, &impl_->statuses[i]);
    io_uring_sqe_set_data64(status, i << 2 | statusTag);
  }
  bool opened[maxFiles] = {};
  ssize_t bytesRead[maxFiles];
  std::fill(bytesRead, bytesRead + maxFiles, -1);
  const bool ran = complete(perFile * n, [&](uint64_t tag, int res) {
    const size_t i = tag >> 2;
    if ((tag & 3) == openTag) opened[i] = res >= 0;
    if ((tag & 3) == readTag) bytesRead[i] = res;
    if ((tag & 3) == statusTag) looked[i] = res == 0;
  });
  if (!ran) return false;
  for (size_t i = 0; i < n; ++i) got[i] = opened[i] && bytesRead[i] >= 0 ? bytesRead[i] : -1;
  for (size_t i = 0; i < n && look; ++i) {
    if (looked[i]) after[i] = fileInfoOf(impl_->statuses[i]);
  }
  return true;
}
