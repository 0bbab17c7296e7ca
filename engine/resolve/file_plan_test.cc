#include "engine/resolve/file_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

FileInfo regularFile(uint64_t inode, int64_t size, int64_t ctimeSec) {
  FileInfo info;
  info.mode = S_IFREG | 0644;
  info.device = 1;
  info.inode = inode;
  info.size = size;
  info.changeTime = Timestamp{ctimeSec, 0};
  return info;
}

Digest digestOf(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

// Before a file is opened, only bytes read at its visit (the ring's comparison) or a
// verdict about the very state a status query at its visit finds let it be taken unread.
TEST(PlanVisit, AVerdictStandsOnlyForTheStateFoundAtTheVisit) {
  const FileInfo walkedInfo = regularFile(7, 100, 1000);
  const FileIdentity walked = FileIdentity::of(walkedInfo);
  const FileInfo written = regularFile(7, 100, 1005);   // same size, new change time
  const FileInfo replaced = regularFile(8, 100, 1000);  // another file renamed over it
  FileInfo pipe = walkedInfo;
  pipe.mode = S_IFIFO | 0600;
  const Digest key = digestOf(0xaa), cachedDigest = digestOf(0xcc);
  const uint64_t head = 42;

  Foresight twin;
  twin.kind = Foresight::twin;
  twin.key = key;
  Foresight noTwin;
  noTwin.kind = Foresight::noTwin;
  Foresight firstBytes;
  firstBytes.kind = Foresight::knownHead;
  firstBytes.head = head;
  const PairOutcome ringEqual{PairOutcome::equal, key, walked};
  const PairOutcome ringDifferent{PairOutcome::different, key, walked};

  struct Case {
    const char* what;
    PairOutcome compared;
    Foresight seen;
    const FileInfo* atVisit;
    const Digest* cached;
    VisitPlan::Kind want;
    bool headKept;  // open: the count's head is handed on
  };
  const Case cases[] = {
      {"read equal through the ring", ringEqual, {}, nullptr, nullptr, VisitPlan::take, false},
      {"read different through the ring",
       ringDifferent,
       {},
       nullptr,
       nullptr,
       VisitPlan::leave,
       false},
      {"no twin, opened in this state by the count",
       {},
       noTwin,
       nullptr,
       nullptr,
       VisitPlan::leave,
       false},
      {"a verdict, no status yet", {}, twin, nullptr, nullptr, VisitPlan::needStatus, false},
      {"a verdict, unchanged at the visit", {}, twin, &walkedInfo, nullptr, VisitPlan::take, false},
      {"a verdict, written since", {}, twin, &written, nullptr, VisitPlan::open, false},
      {"a verdict, renamed over", {}, twin, &replaced, nullptr, VisitPlan::open, false},
      {"a verdict, now a pipe", {}, twin, &pipe, nullptr, VisitPlan::open, false},
      {"the count's head", {}, firstBytes, nullptr, nullptr, VisitPlan::open, true},
      {"nothing known", {}, {}, nullptr, nullptr, VisitPlan::open, false},
      {"the cache's digest for the state at the visit",
       {},
       {},
       &written,
       &cachedDigest,
       VisitPlan::take,
       false},
      {"the cache's digest, no status at the visit",
       {},
       {},
       nullptr,
       &cachedDigest,
       VisitPlan::open,
       false},
      {"the cache's digest, now a pipe", {}, {}, &pipe, &cachedDigest, VisitPlan::open, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisitFacts facts{c.compared, c.seen, walked};
    facts.atVisit = c.atVisit;
    facts.cached = c.cached;
    const VisitPlan plan = planVisit(facts);
    EXPECT_EQ(c.want, plan.kind);
    if (c.want == VisitPlan::open) {
      EXPECT_EQ(c.headKept, plan.head != nullptr);
    }
    if (c.want == VisitPlan::take) {
      const bool fromCache = c.cached != nullptr;
      EXPECT_EQ(fromCache ? cachedDigest : key, plan.key);
      // The state the bytes were read or confirmed in is the one a move must still find.
      EXPECT_EQ(fromCache ? FileIdentity::of(*c.atVisit) : walked, plan.readAs);
      EXPECT_EQ(c.seen.kind == Foresight::twin, plan.countBytes);
    }
  }
}

// Once a file is open, the count decides what is read: nothing for a size no other file
// has, a comparison with the only other one, the head where the size is split by heads, the
// group's anchor where more than two share both or the head is not one the count's groups
// keep, and the whole file otherwise.
TEST(PlanOpened, TheCountDecidesWhatIsRead) {
  SizeCensus census;
  const uint64_t h1 = 1, h2 = 2, h3 = 3;
  census.add(5, "alone", &h1);
  census.add(7, "p", &h1);
  census.add(7, "q", &h1);
  census.add(9, "same", &h1);
  census.add(9, "same", &h1);  // one file met by two commands
  for (const char* path : {"g1", "g2", "g3"}) census.add(11, path, &h1);  // one head
  census.add(11, "pair1", &h2);
  census.add(11, "pair2", &h2);
  census.add(11, "lone", &h3);
  census.add(13, "x", &h1);
  census.add(13, "y", &h1);
  census.add(13, "z", nullptr);  // a head that could not be read: the size is not split
  census.add(0, "e1", &h1);      // size 0 is no proof of emptiness
  census.add(0, "e2", &h1);
  census.compact();
  struct Case {
    int64_t size;
    const char* path;
    const uint64_t* head;
    OpenedPlan::Step want;
    const char* other;  // compare: the other one
  };
  const Case cases[] = {
      {5, "alone", nullptr, OpenedPlan::leave, nullptr},
      {7, "p", nullptr, OpenedPlan::compare, "q"},
      {7, "q", nullptr, OpenedPlan::compare, "p"},
      {9, "same", nullptr, OpenedPlan::compare, "same"},  // refused by the comparison
      {11, "g1", nullptr, OpenedPlan::readHead, nullptr},
      {11, "g1", &h1, OpenedPlan::anchor, nullptr},
      {11, "pair1", &h2, OpenedPlan::compare, "pair2"},
      // A head that one visit had: that file is left unread in the state the count read it
      // in (SizeCensus::foresee), and one read in any other state may now share it.
      {11, "lone", &h3, OpenedPlan::anchor, nullptr},
      {11, "new", &h3, OpenedPlan::anchor, nullptr},
      {13, "x", nullptr, OpenedPlan::hash, nullptr},
      {0, "e1", nullptr, OpenedPlan::hash, nullptr},
      {6, "grown", nullptr, OpenedPlan::hash, nullptr},  // a size the count never met
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    const OpenedPlan plan = planOpened(census, c.size, c.path, c.head);
    EXPECT_EQ(c.want, plan.step);
    EXPECT_EQ(c.other != nullptr, plan.other != nullptr);
    if (c.other != nullptr && plan.other != nullptr) {
      EXPECT_STREQ(c.other, plan.other);
    }
    if (plan.step == OpenedPlan::compare) {
      EXPECT_EQ(c.head != nullptr ? census.pairKey(c.size, *c.head) : census.pairKey(c.size),
                plan.key);
    }
  }
}

}  // namespace
