/*
 * Wraps fstatfs, statx and geteuid for the files cache; fstatfs is retried while interrupted and
 * its fsid packed into one 64-bit id.
 */
#include "sys/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/sys.h"

bool fileSystemOfFd(int fd, const std::string& path, FileSystemStatus& out, std::string& err) {
  struct statfs st;
  int rc;
  do {
    rc = ::fstatfs(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    err = sysErrorText("statfs", path, saved);
    errno = saved;
    return false;
  }
  int halves[2];
  static_assert(sizeof halves == sizeof st.f_fsid);
  std::memcpy(halves, &st.f_fsid, sizeof halves);
  out.type = static_cast<uint64_t>(st.f_type);
  // Each half passes through uint32_t so a negative one cannot sign-extend: halves {1, 2} give
  // 0x0000000100000002.
  out.id = uint64_t{static_cast<uint32_t>(halves[0])} << 32 | static_cast<uint32_t>(halves[1]);
  return true;
}

bool hasBirthTime(int fd) {
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &st) != 0) return false;
  // The mask is tested because statx may leave the birth time out even when asked.
  return (st.stx_mask & STATX_BTIME) != 0;
}

uint32_t effectiveUser() { return static_cast<uint32_t>(::geteuid()); }
