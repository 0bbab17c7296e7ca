#pragma once
// One copy command's run in the backup catalog (catalog/catalog.h): the versions still
// current below its roots, loaded once when it starts, what it met, written in batches of
// a transaction each, and the end of the run, which closes what it did not meet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"

// The run that a restore of `absRoot` takes: the last finished run over that root that
// started before `before` (any time without it), or the run `named` where one is named
// (finished or not, but over that root). None where there is no such run.
std::optional<RunRow> chooseRun(const std::vector<RunRow>& runs, const std::string& absRoot,
                                std::optional<Timestamp> before, std::optional<int64_t> named);

// The recorded root of `runs` that holds `absDir` (absolute, clean): the longest one that
// is `absDir` or lies above it, with the path of `absDir` below it ("" for the root).
// False where no root holds it.
bool rootHolding(const std::vector<RunRow>& runs, const std::string& absDir, std::string& root,
                 std::string& below);

class CatalogSession {
 public:
  // A run over `absRoots` (absolute and clean) into `absTarget`, starting at `started`.
  CatalogSession(std::shared_ptr<Catalog> catalog, std::vector<std::string> absRoots,
                 std::string absTarget);
  // Records the start of the run and loads the current versions of its roots. False with
  // `err` set to the line to print; the command then goes on without the catalog.
  bool begin(Timestamp started, std::string& err);

  // Notes that the run met `path` (below `absRoot`, one of its roots; "" for the root) in
  // the version `entry`. Safe from any task; a path met unchanged costs a lock and a look-up.
  void met(const std::string& absRoot, std::string_view path, const VersionEntry& entry);
  // Notes that the file `absCopy` holds the bytes of `digest`. Safe from any task.
  void copied(const Digest& digest, const std::string& absCopy);
  // Writes what is left. With `finished`, closes the versions of the roots that the run did
  // not meet and marks the run finished at `ended`; without it (a command that failed), the
  // run stays unfinished. False with `err` set to the line to print where this or an
  // earlier write failed.
  bool finish(bool finished, Timestamp ended, std::string& err);

  // What is noted is written once it holds batchLimit changes, or when the last write is
  // writeAfter old: a kill loses little of what a slow run did.
  static constexpr size_t batchLimit = 16'384;
  static constexpr std::chrono::milliseconds writeAfter{2'000};

 private:
  struct Known {
    int64_t version = 0;
    VersionEntry entry;
    bool met = false;
  };
  // The versions current when the run began, of one root: their paths one after another in
  // `paths`, a slot for each, and `index`, an open-addressing table of slot numbers + 1 (0
  // for a free place) by the hash of the path, at most half full. Paths met that were not
  // there then go to `added`.
  struct Slot {
    size_t offset = 0;
    size_t length = 0;
    Known known;
  };
  // Slots in blocks that never move: a load copies no slot and touches each page once,
  // where a vector grown row by row copies itself into fresh memory at every doubling.
  class SlotTable {
   public:
    size_t size() const { return size_; }
    Slot& operator[](size_t i) { return blocks_[i / blockSize][i % blockSize]; }
    const Slot& operator[](size_t i) const { return blocks_[i / blockSize][i % blockSize]; }
    void push_back(const Slot& slot);

   private:
    static constexpr size_t blockSize = 4096;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    size_t size_ = 0;
  };
  struct RootVersions {
    std::string root;  // absolute
    std::string paths;
    SlotTable slots;
    std::vector<uint32_t> index;
    std::unordered_map<std::string, Known> added;
    // Makes `index` for the slots loaded.
    void makeIndex();
    // The slot of `path`, or null.
    Known* find(std::string_view path);
  };
  // The versions of `absRoot`, made empty where it was not one of the roots at the start.
  // REQUIRES: lock_ is held.
  RootVersions& versionsOf(const std::string& absRoot);
  // REQUIRES: lock_ is held.
  void writeOut();

  const std::shared_ptr<Catalog> catalog_;
  const std::vector<std::string> absRoots_;
  const std::string absTarget_;
  int64_t run_ = 0;
  // lock guards what follows; the catalog's own lock is taken inside it, never the reverse.
  std::mutex lock_;
  // In the order of absRoots_; a run has few roots, so a root is found by comparing.
  std::vector<RootVersions> known_;
  std::vector<Catalog::Change> changes_;
  std::vector<std::pair<Digest, std::string>> copies_;
  std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
  std::string failure_;  // the first failed write; nothing more is written after it
};
