#include "engine/resolve/next_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "tests/unit/test_support.h"

namespace {

using test_support::keyOf;
using test_support::regularFileInfo;

// The count of every case below. Of size 5 one file; of 7 a pair; of 9 one file met by two
// commands; of 11 a group of three with head 1, a pair with head 2 and one with head 3; of 13
// three files, one of whose heads could not be read; of 0 two files, which proves nothing;
// of 20 a pair that the count read settled.
class NextStep : public ::testing::Test {
 protected:
  void SetUp() override {
    census.add(5, "alone", &h1);
    census.add(7, "p", &h1);
    census.add(7, "q", &h1);
    census.add(9, "same", &h1);
    census.add(9, "same", &h1);
    for (const char* path : {"g1", "g2", "g3"}) census.add(11, path, &h1);
    census.add(11, "pair1", &h2);
    census.add(11, "pair2", &h2);
    census.add(11, "lone", &h3);
    census.add(13, "x", &h1);
    census.add(13, "y", &h1);
    census.add(13, "z", nullptr);
    census.add(0, "e1", &h1);
    census.add(0, "e2", &h1);
    census.add(20, "s1", &h1, true);
    census.opened(FileVersion::of(regularFileInfo(31, 20, 100)), h1, true);
    census.add(20, "s2", &h1, true);
    census.opened(s2, h1, true);
    census.compact();
  }
  SizeCensus census;
  const uint64_t h1 = 1, h2 = 2, h3 = 3;
  const FileVersion s2 = FileVersion::of(regularFileInfo(32, 20, 100));
};

struct Want {
  Step::Kind kind;
  const char* other = nullptr;  // compare*
  // The key a take or a comparison should carry.
  enum Key { none, verdictKey, ringKey, twinKey, pairKey, headKey, anchorKey, cachedKey, readKey };
  Key key = none;
  enum ReadAs { unset, walkedVersion, visitVersion, openVersion } readAs = unset;
};

// Every decision about a file, from what is known of it to its next step: the rules that
// keep a file from being taken on stale bytes, and those that keep it from being read more
// than the count needs. A row names the file (its path and size, unopened or open in the
// version the walk found), what more is known of it, and the step it expects.
TEST_F(NextStep, FromFactsToTheNextStep) {
  const Digest verdictKey = keyOf(0xaa), ringKey = keyOf(0xbb), cached = keyOf(0xcc),
               twinKey = keyOf(0xdd), anchorDigest = keyOf(0xee), read = keyOf(0x11);
  const FileInfo walkedInfo = regularFileInfo(7, 7, 1000);
  const FileInfo written = regularFileInfo(7, 7, 1005);   // same size, new change time
  const FileInfo replaced = regularFileInfo(8, 7, 1000);  // another file renamed over it
  FileInfo pipe = walkedInfo;
  pipe.mode = S_IFIFO | 0600;
  const Anchor otherAnchor{"g2", FileVersion::of(regularFileInfo(50, 11, 900)), anchorDigest};
  const Anchor selfAsRead{"g1", FileVersion::of(regularFileInfo(7, 11, 1000)), anchorDigest};
  const Anchor selfEarlier{"g1", FileVersion::of(regularFileInfo(7, 11, 999)), anchorDigest};
  using F = std::function<void(FileFacts&)>;
  const auto all = [](std::initializer_list<F> parts) {
    return [v = std::vector<F>(parts)](FileFacts& f) {
      for (const F& part : v) part(f);
    };
  };
  const F nothing = [](FileFacts&) {};
  const F ringReady = [](FileFacts& f) { f.ringReady = true; };
  const F cacheKnown = [](FileFacts& f) { f.cacheKnown = true; };
  const auto verdict = [&](bool equal) -> F {
    return [=](FileFacts& f) {
      f.foresight.mayHaveVerdict = true;
      f.verdictAsked = true;
      f.verdict = Verdicts::Verdict{equal, verdictKey};
    };
  };
  const auto status = [](const FileInfo* info) -> F {
    return [=](FileFacts& f) {
      f.statusTaken = true;
      if (info != nullptr) f.atVisit = *info;
    };
  };
  const auto knownHead = [](uint64_t head) -> F {
    return [=](FileFacts& f) {
      f.foresight.kind = Foresight::knownHead;
      f.foresight.head = head;
    };
  };
  const auto twin = [&](Comparison found) -> F {
    return [=](FileFacts& f) {
      f.twin = found;
      f.twinKey = twinKey;
    };
  };
  const auto anchor = [&](AnchorAnswer::Kind kind, const Anchor& a,
                          Comparison found = Comparison::none) -> F {
    return [=, &census = census](FileFacts& f) {
      f.anchor.kind = kind;
      f.anchor.group = {11, 1};
      f.anchor.key = census.pairKey(11, 1);
      f.anchor.anchor = a;
      f.withAnchor = found;
    };
  };
  const F cachedAtVisit = [&](FileFacts& f) {
    f.cacheAskedAtVisit = true;
    f.cachedAtVisit = cached;
  };
  struct Case {
    const char* what;
    bool withCensus;
    const char* path;
    int64_t size;
    bool open;  // open in the version the walk found
    F facts;
    Want want;
  };
  const bool unopened = false, open = true;
  // A row per case reads better than a field per line.
  // clang-format off
  const Case cases[] = {
      // Before the file is opened: only bytes read at its visit (the ring's comparison) or a
      // verdict about the very version a status query at its visit finds let it be taken.
      {"read equal through the ring", true, "p", 7, unopened,
       [&](FileFacts& f) { f.ring = Comparison::equal; f.ringKey = ringKey; },
       {Step::take, nullptr, Want::ringKey, Want::walkedVersion}},
      {"read different through the ring", true, "p", 7, unopened,
       [](FileFacts& f) { f.ring = Comparison::different; }, {Step::leave}},
      {"no twin, opened in this version by the count", true, "alone", 5, unopened,
       [](FileFacts& f) { f.foresight.kind = Foresight::noTwin; }, {Step::leave}},
      {"a verdict may wait", true, "p", 7, unopened,
       [](FileFacts& f) { f.foresight.mayHaveVerdict = true; }, {Step::askVerdict}},
      {"a verdict of other bytes", true, "p", 7, unopened, verdict(false), {Step::leave}},
      {"a verdict, no status yet", true, "p", 7, unopened, verdict(true), {Step::takeStatus}},
      {"a verdict, unchanged at the visit", true, "p", 7, unopened,
       all({verdict(true), status(&walkedInfo)}),
       {Step::take, nullptr, Want::verdictKey, Want::walkedVersion}},
      {"a verdict, written since", true, "p", 7, unopened, all({verdict(true), status(&written)}),
       {Step::open}},
      {"a verdict, renamed over", true, "p", 7, unopened, all({verdict(true), status(&replaced)}),
       {Step::open}},
      {"a verdict, now a pipe", true, "p", 7, unopened, all({verdict(true), status(&pipe)}),
       {Step::open}},
      {"a verdict, gone at the visit", true, "p", 7, unopened,
       all({verdict(true), status(nullptr)}), {Step::open}},
      {"nothing known", true, "p", 7, unopened, nothing, {Step::open}},
      {"with the count the cache is asked once the file is open", true, "x", 13, unopened,
       cacheKnown, {Step::open}},
      {"without the count the cache wants a status", false, "p", 7, unopened, cacheKnown,
       {Step::takeStatus}},
      {"the cache, for the version at the visit", false, "p", 7, unopened,
       all({cacheKnown, status(&written)}), {Step::askCache}},
      {"the cache's digest for the version at the visit", false, "p", 7, unopened,
       all({cacheKnown, status(&written), cachedAtVisit}),
       {Step::take, nullptr, Want::cachedKey, Want::visitVersion}},
      {"the cache's digest, but now a pipe", false, "p", 7, unopened,
       all({cacheKnown, status(&pipe), cachedAtVisit}), {Step::open}},
      {"the cache, with no status at the visit", false, "p", 7, unopened,
       all({cacheKnown, status(nullptr)}), {Step::open}},
      {"neither the count nor a cache", false, "p", 7, unopened, nothing, {Step::open}},
      // What the ring may compare, unopened.
      {"ring: a pair by size", true, "p", 7, unopened, ringReady,
       {Step::compareInRing, "q", Want::pairKey}},
      {"ring: not before the verdicts", true, "p", 7, unopened,
       all({ringReady, [](FileFacts& f) { f.foresight.mayHaveVerdict = true; }}),
       {Step::askVerdict}},
      {"ring: not where the batch cannot", true, "p", 7, unopened, nothing, {Step::open}},
      {"ring: a file larger than it takes", true, "q", ringPairLimit + 1, unopened, ringReady,
       {Step::open}},
      {"ring: size 0 proves nothing", true, "e1", 0, unopened, ringReady, {Step::open}},
      {"ring: a pair by head", true, "pair1", 11, unopened, all({ringReady, knownHead(2)}),
       {Step::compareInRing, "pair2", Want::headKey}},
      {"ring: a group asks for its anchor", true, "g1", 11, unopened,
       all({ringReady, knownHead(1)}), {Step::askRingAnchor}},
      {"ring: a group's anchor", true, "g1", 11, unopened,
       all({ringReady, knownHead(1),
            [&](FileFacts& f) {
              f.ringAnchorAsked = true;
              f.ringAnchor = otherAnchor;
            }}),
       {Step::compareInRing, "g2", Want::anchorKey}},
      {"ring: a group without an anchor yet", true, "g1", 11, unopened,
       all({ringReady, knownHead(1), [](FileFacts& f) { f.ringAnchorAsked = true; }}),
       {Step::open}},
      {"ring: a head the count did not read in this version", true, "pair1", 11, unopened,
       ringReady, {Step::open}},
      {"ring: a head the count kept no group of may have one now", true, "lone", 11, unopened,
       all({ringReady, knownHead(3)}), {Step::askRingAnchor}},
      // Once the file is open, the count decides what is read.
      {"a size no other file has", true, "alone", 5, open, nothing, {Step::leave}},
      {"a pair", true, "p", 7, open, nothing, {Step::compareWithTwin, "q", Want::pairKey}},
      {"one file met twice is compared, and refused by the comparison", true, "same", 9, open,
       nothing, {Step::compareWithTwin, "same", Want::pairKey}},
      {"a size split by heads", true, "g1", 11, open, nothing, {Step::readHead}},
      {"the count's head, in the version it read", true, "pair1", 11, open, knownHead(2),
       {Step::compareWithTwin, "pair2", Want::headKey}},
      {"the count's head, but opened in another version", true, "pair1", 11, open,
       all({knownHead(2), [](FileFacts& f) { f.opened->changeTime = {1001, 0}; }}),
       {Step::readHead}},
      {"the count's head, but after a stale verdict", true, "pair1", 11, open,
       all({knownHead(2), verdict(true)}), {Step::readHead}},
      {"a head read, a pair by head", true, "pair1", 11, open,
       [](FileFacts& f) { f.head = 2; }, {Step::compareWithTwin, "pair2", Want::headKey}},
      // A head that one visit had: that file is left unread in the version the count read
      // it in (SizeCensus::foresee), and one read in any other version may now share it.
      {"a head the count kept no group of", true, "new", 11, open,
       [](FileFacts& f) { f.head = 3; }, {Step::askAnchor, nullptr, Want::headKey}},
      {"a head read, more than two have it", true, "g1", 11, open,
       [](FileFacts& f) { f.head = 1; }, {Step::askAnchor, nullptr, Want::headKey}},
      {"a size whose heads do not tell apart", true, "x", 13, open, nothing, {Step::hash}},
      {"size 0", true, "e1", 0, open, nothing, {Step::hash}},
      {"a size the count never met", true, "grown", 6, open, nothing, {Step::hash}},
      {"the cache before the hash", true, "x", 13, open, cacheKnown, {Step::askCache}},
      {"the cache's digest for the open version", true, "x", 13, open,
       all({cacheKnown,
            [&](FileFacts& f) {
              f.cacheAskedOpened = true;
              f.cachedOpened = cached;
            }}),
       {Step::take, nullptr, Want::cachedKey, Want::openVersion}},
      {"open, without the count", false, "p", 7, open, nothing, {Step::hash}},
      {"hashed", true, "x", 13, open,
       [&](FileFacts& f) {
         f.read = true;
         f.digest = read;
       },
       {Step::take, nullptr, Want::readKey, Want::openVersion}},
      // What the comparison with the twin found.
      {"twin equal", true, "p", 7, open, twin(Comparison::equal),
       {Step::take, nullptr, Want::twinKey, Want::openVersion}},
      {"twin different", true, "p", 7, open, twin(Comparison::different), {Step::leave}},
      {"twin gone, changed, or this very file", true, "p", 7, open,
       twin(Comparison::unavailable), {Step::hash}},
      {"changed while compared", true, "p", 7, open, twin(Comparison::changed),
       {Step::retakeStatus}},
      {"changed while compared, looked at again", true, "p", 7, open,
       all({twin(Comparison::changed), [](FileFacts& f) { f.statusRetaken = true; }}),
       {Step::hash}},
      // The group's anchor.
      {"the anchor claimed", true, "g1", 11, open, anchor(AnchorAnswer::claimed, {}),
       {Step::readThrough}},
      {"the anchor claimed, read through", true, "g1", 11, open,
       all({anchor(AnchorAnswer::claimed, {}), [](FileFacts& f) { f.read = true; }}),
       {Step::take, nullptr, Want::headKey, Want::openVersion}},
      {"no anchor yet", true, "g1", 11, open, anchor(AnchorAnswer::none, {}), {Step::hash}},
      {"the anchor is another file", true, "g1", 11, open,
       anchor(AnchorAnswer::found, otherAnchor), {Step::compareWithAnchor, "g2", Want::anchorKey}},
      {"equal to the anchor", true, "g1", 11, open,
       anchor(AnchorAnswer::found, otherAnchor, Comparison::equal),
       {Step::take, nullptr, Want::anchorKey, Want::openVersion}},
      {"other bytes than the anchor", true, "g1", 11, open,
       anchor(AnchorAnswer::found, otherAnchor, Comparison::different), {Step::hash}},
      {"changed while compared with the anchor", true, "g1", 11, open,
       anchor(AnchorAnswer::found, otherAnchor, Comparison::changed), {Step::retakeStatus}},
      {"the anchor is this very file, as it was read", true, "g1", 11, open,
       anchor(AnchorAnswer::found, selfAsRead),
       {Step::take, nullptr, Want::anchorKey, Want::openVersion}},
      {"the anchor is this very file, written since", true, "g1", 11, open,
       anchor(AnchorAnswer::found, selfEarlier), {Step::hash}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path;
    FileFacts f;
    f.path = &path;
    f.walked = FileVersion::of(regularFileInfo(7, c.size, 1000));
    if (c.open) f.opened = regularFileInfo(7, c.size, 1000);
    c.facts(f);
    const Step step = nextStep(c.withCensus ? &census : nullptr, f);
    ASSERT_EQ(c.want.kind, step.kind);
    if (c.want.other != nullptr) {
      ASSERT_NE(nullptr, step.other);
      EXPECT_STREQ(c.want.other, step.other);
    }
    const int64_t size = f.opened ? f.opened->size : f.walked.size;
    const uint64_t head = f.anchor.kind != AnchorAnswer::notAsked ? 1
                          : f.head                                ? *f.head
                                                                  : f.foresight.head;
    switch (c.want.key) {
      case Want::none:
        break;
      case Want::verdictKey:
        EXPECT_EQ(verdictKey, step.key);
        break;
      case Want::ringKey:
        EXPECT_EQ(ringKey, step.key);
        break;
      case Want::twinKey:
        EXPECT_EQ(twinKey, step.key);
        break;
      case Want::pairKey:
        EXPECT_EQ(census.pairKey(size), step.key);
        break;
      case Want::headKey:
        EXPECT_EQ(census.pairKey(size, head), step.key);
        break;
      case Want::anchorKey:
        EXPECT_EQ(anchorDigest, step.key);
        break;
      case Want::cachedKey:
        EXPECT_EQ(cached, step.key);
        break;
      case Want::readKey:
        EXPECT_EQ(read, step.key);
        break;
    }
    // The version the bytes were read or confirmed in is the one a move must still find.
    switch (c.want.readAs) {
      case Want::unset:
        break;
      case Want::walkedVersion:
        EXPECT_EQ(f.walked, step.readAs);
        break;
      case Want::visitVersion:
        EXPECT_EQ(FileVersion::of(*f.atVisit), step.readAs);
        break;
      case Want::openVersion:
        EXPECT_EQ(FileVersion::of(*f.opened), step.readAs);
        break;
    }
    if (step.kind == Step::take) {
      EXPECT_EQ(c.want.key == Want::verdictKey, step.countBytes);
      EXPECT_EQ(c.want.key == Want::cachedKey, step.fromCache);
    }
  }
}

// The ring compares a file with the other of its pair in the version in which the count read
// that one settled, or asks for its status where the count did not.
TEST_F(NextStep, TheRingKnowsTheSettledVersionOfTheOtherFile) {
  std::string path = "s1";
  FileFacts f;
  f.path = &path;
  f.walked = FileVersion::of(regularFileInfo(31, 20, 100));
  f.ringReady = true;
  const Step step = nextStep(&census, f);
  ASSERT_EQ(Step::compareInRing, step.kind);
  EXPECT_STREQ("s2", step.other);
  ASSERT_TRUE(step.otherVersion);
  EXPECT_EQ(s2, *step.otherVersion);
  path = "p";
  f.walked = FileVersion::of(regularFileInfo(7, 7, 100));
  EXPECT_FALSE(nextStep(&census, f).otherVersion);
}

// A file hashed as one of a group may become its anchor, in the place of one that is no
// longer as it was read.
TEST_F(NextStep, AHashOfAGroupSaysWhetherItsAnchorIsGone) {
  std::string path = "g1";
  const FileInfo info = regularFileInfo(7, 11, 1000);
  struct Case {
    const char* what;
    AnchorAnswer::Kind kind;
    FileVersion anchorId;
    Comparison withAnchor;
    bool replace;
  };
  const FileVersion other = FileVersion::of(regularFileInfo(50, 11, 900));
  const FileVersion selfEarlier = FileVersion::of(regularFileInfo(7, 11, 999));
  const Case cases[] = {
      {"none yet", AnchorAnswer::none, {}, Comparison::none, false},
      {"other bytes", AnchorAnswer::found, other, Comparison::different, false},
      {"changed while compared", AnchorAnswer::found, other, Comparison::changed, false},
      {"the anchor is gone", AnchorAnswer::found, other, Comparison::unavailable, true},
      {"the anchor is this file, written since", AnchorAnswer::found, selfEarlier, Comparison::none,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileFacts f;
    f.path = &path;
    f.walked = FileVersion::of(info);
    f.opened = info;
    f.statusRetaken = c.withAnchor == Comparison::changed;
    f.anchor.kind = c.kind;
    f.anchor.group = {11, h1};
    f.anchor.anchor = Anchor{"g2", c.anchorId, {}};
    f.withAnchor = c.withAnchor;
    const Step step = nextStep(&census, f);
    ASSERT_EQ(Step::hash, step.kind);
    EXPECT_TRUE(step.inGroup);
    EXPECT_EQ(GroupKey({11, h1}), step.group);
    EXPECT_EQ(c.replace, step.replaceAnchor);
  }
  FileFacts alone;
  alone.path = &path;
  alone.opened = regularFileInfo(7, 13, 1000);
  path = "x";
  EXPECT_FALSE(nextStep(&census, alone).inGroup) << "not of a group";
}

}  // namespace
