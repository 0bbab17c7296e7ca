#include "sys/ring_reader.h"

#include <fcntl.h>
#include <liburing.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

struct RingReader::Impl {
  // The buffers are not cleared: a page is touched only once a read fills it.
  Impl(size_t l, size_t r) : limit(l), room(r), buffers(new uint8_t[r]) {}
  ~Impl() {
    if (live) io_uring_queue_exit(&ring);
  }
  io_uring ring{};
  bool live = false;  // ring was set up
  const size_t limit;
  const size_t room;
  std::unique_ptr<uint8_t[]> buffers;  // room bytes, shared by the files of a read
  std::array<size_t, maxFiles> at{};   // where the last read put each file
};

RingReader::RingReader(size_t limit, size_t room) {
  auto impl = std::make_unique<Impl>(limit, room == 0 ? maxFiles * limit : room);
  if (io_uring_queue_init(3 * maxFiles, &impl->ring, 0) != 0) return;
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

const uint8_t* RingReader::bytes(size_t i) const { return impl_->buffers.get() + impl_->at[i]; }

size_t RingReader::room() const { return impl_ == nullptr ? 0 : impl_->room; }

size_t RingReader::takes(size_t want) const {
  return impl_ == nullptr ? 0 : std::min(want, impl_->limit);
}

bool RingReader::read(int dirFd, std::span<const char* const> names, std::span<const size_t> wants,
                      std::span<ssize_t> got) {
  std::array<int, maxFiles> dirFds;
  dirFds.fill(dirFd);
  return read(dirFds, names, wants, got);
}

bool RingReader::read(std::span<const int> dirFds, std::span<const char* const> names,
                      std::span<const size_t> wants, std::span<ssize_t> got) {
  std::fill(got.begin(), got.end(), -1);
  if (impl_ == nullptr) return false;
  const size_t n = std::min({dirFds.size(), names.size(), wants.size(), got.size(), maxFiles});
  io_uring* ring = &impl_->ring;
  // Each file is an open into slot i, linked to its read, hard-linked to its close: the
  // read and the close are cancelled when the open fails, and the close runs whatever the
  // read did.
  constexpr uint64_t openTag = 0, readTag = 1, closeTag = 2;
  std::array<bool, maxFiles> fits{};
  unsigned requests = 0;
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t take = takes(wants[i]);
    if (take > impl_->room - used) continue;
    fits[i] = true;
    impl_->at[i] = used;
    used += take;
    requests += 3;
    io_uring_sqe* open = io_uring_get_sqe(ring);
    // A direct descriptor is never inherited: O_CLOEXEC is refused for it.
    io_uring_prep_openat_direct(open, dirFds[i], names[i],
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0,
                                static_cast<unsigned>(i));
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(open, i << 2 | openTag);
    io_uring_sqe* readSqe = io_uring_get_sqe(ring);
    io_uring_prep_read(readSqe, static_cast<int>(i), impl_->buffers.get() + impl_->at[i],
                       static_cast<unsigned>(take), 0);
    readSqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(readSqe, i << 2 | readTag);
    io_uring_sqe* close = io_uring_get_sqe(ring);
    io_uring_prep_close_direct(close, static_cast<unsigned>(i));
    io_uring_sqe_set_data64(close, i << 2 | closeTag);
  }
  bool opened[maxFiles] = {};
  ssize_t bytesRead[maxFiles];
  std::fill(bytesRead, bytesRead + maxFiles, -1);
  const bool ran = complete(requests, [&](uint64_t tag, int res) {
    const size_t i = tag >> 2;
    if ((tag & 3) == openTag) opened[i] = res >= 0;
    if ((tag & 3) == readTag) bytesRead[i] = res;
  });
  if (!ran) return false;
  for (size_t i = 0; i < n; ++i) {
    got[i] = fits[i] && opened[i] && bytesRead[i] >= 0 ? bytesRead[i] : -1;
  }
  return true;
}
