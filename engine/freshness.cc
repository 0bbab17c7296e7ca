#include "engine/freshness.h"

bool stillAsRead(const FileIdentity& readAs, const FileInfo& now) {
  return now.isRegular() && FileIdentity::of(now) == readAs;
}

bool settled(const FileIdentity& id, Timestamp lookedAt) {
  // Far more than the coarse clock's step, however the system is set up.
  constexpr int64_t margin = 2;
  return id.changeTime < Timestamp{lookedAt.sec - margin, lookedAt.nsec};
}
