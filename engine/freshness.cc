#include "engine/freshness.h"

bool stillAsRead(const FileVersion& readAs, const FileInfo& now) {
  return now.isRegular() && FileVersion::of(now) == readAs;
}

bool settled(const FileVersion& id, Timestamp lookedAt) {
  // Far more than the coarse clock's step, however the system is set up.
  constexpr int64_t margin = 2;
  return id.changeTime < Timestamp{lookedAt.sec - margin, lookedAt.nsec};
}

bool sameFileAfterItsRename(const FileInfo& before, const FileInfo& after) {
  return after.isRegular() && after.device == before.device && after.inode == before.inode &&
         after.size == before.size && after.modTime == before.modTime;
}
