// A long history in the backup catalog, without the file system: NIGHTS nightly runs over a
// tree of FILES files, one file in a thousand given new bytes each night, driven through
// CatalogSession as a copy command drives it (the intact contents read, the run begun,
// every directory and file met, a copy noted for each changed file, the run finished).
// Prints the time of the nights, the size of the database, and the time of a file's
// versions and of the last run's tree.
//   catalog_history DIR [FILES] [NIGHTS]
// DIR (made with mode 0700 where missing) receives history.db, replaced on each start; with
// NIGHTS 0 the database of an earlier start over as many files is kept and only read.
// Targets: the database under 100 MB, versionsOf of one file and treeOf of the last run
// each under 0.1 s.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_session.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A digest that stands for the bytes of file `file` in their `generation`th state.
Digest digestOf(uint64_t file, uint64_t generation) {
  Digest d{};
  uint64_t x = file * 0x9E3779B97F4A7C15ull ^ (generation + 1) * 0xC2B2AE3D27D4EB4Full;
  for (size_t i = 0; i < d.size(); i++) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    d[i] = static_cast<uint8_t>(x >> 56);
  }
  return d;
}

// The tree: 20 folders of 25 folders, the files spread over them in turn.
std::string folderOf(size_t file) {
  char name[32];
  std::snprintf(name, sizeof name, "g%02zu/d%02zu", file % 20, file / 20 % 25);
  return name;
}
std::string pathOf(size_t file) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%06zu.dat", file);
  return folderOf(file) + name;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: catalog_history DIR [FILES] [NIGHTS]");
  const std::string dir = argv[1];
  const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const int nights = argc > 3 ? std::atoi(argv[3]) : 365;
  const size_t changedPerNight = std::max<size_t>(1, files / 1000);
  mkdir(dir.c_str(), 0700);
  const std::string dbPath = dir + "/history.db";
  if (nights > 0) std::remove(dbPath.c_str());
  const std::string root = "/srv/photos";
  const std::string target = dir + "/backup";

  std::string err;
  const std::shared_ptr<Catalog> catalog = Catalog::open(dbPath, true, err);
  if (catalog == nullptr) fail("Cannot use the catalog " + dbPath + ": " + err);

  std::vector<uint64_t> generation(files, 0);
  std::vector<std::string> folders;
  for (size_t f = 0; f < std::min<size_t>(files, 500); f++) folders.push_back(folderOf(f));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  uint64_t rng = 20240611;
  const Timestamp firstNight{1'700'000'000, 0};
  std::vector<double> nightSeconds;
  const Clock::time_point all = Clock::now();
  for (int night = 0; night < nights; night++) {
    const Clock::time_point start = Clock::now();
    // The files changed tonight (none on the first night, when everything is new).
    std::unordered_set<size_t> changed;
    while (night > 0 && changed.size() < changedPerNight) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      changed.insert((rng >> 33) % files);
    }
    for (size_t f : changed) generation[f]++;
    std::vector<Digest> backedUp;
    if (!catalog->intactDigests(backedUp, err)) fail(err);
    const std::string nightTarget = target + "/night" + std::to_string(night);
    CatalogSession session(catalog, {root}, nightTarget);
    const Timestamp now{firstNight.sec + night * 86'400, 0};
    if (!session.begin(now, err)) fail(err);
    VersionEntry folder;
    folder.directory = true;
    folder.mode = 0755;
    folder.modTime = firstNight;
    session.met(root, "", folder);
    for (const std::string& f : folders) {
      if (f.ends_with("/d00")) session.met(root, f.substr(0, 3), folder);
      session.met(root, f, folder);
    }
    for (size_t f = 0; f < files; f++) {
      VersionEntry entry;
      entry.digest = digestOf(f, generation[f]);
      entry.size = 1024 + static_cast<int64_t>(f % 7000);
      entry.mode = 0644;
      entry.modTime = {firstNight.sec + static_cast<int64_t>(generation[f]) * 86'400, 0};
      const std::string path = pathOf(f);
      session.met(root, path, entry);
      if ((night == 0 || changed.contains(f)) && !std::binary_search(backedUp.begin(), backedUp.end(), entry.digest)) {
        session.copied(entry.digest, nightTarget + "/" + path);
      }
    }
    if (!session.finish(true, {now.sec + 600, 0}, err)) fail(err);
    nightSeconds.push_back(secondsSince(start));
  }
  const double total = secondsSince(all);

  struct stat info {};
  if (stat(dbPath.c_str(), &info) != 0) fail("cannot stat " + dbPath);
  std::vector<RunRow> runs;
  if (!catalog->runs(runs, err)) fail(err);

  // A file that changed on some nights, and one that never did.
  size_t busiest = 0;
  for (size_t f = 0; f < files; f++) {
    if (generation[f] > generation[busiest]) busiest = f;
  }
  const auto timeVersions = [&](size_t f, size_t& rows) {
    std::vector<double> t;
    for (int i = 0; i < 5; i++) {
      std::vector<VersionRow> out;
      const Clock::time_point start = Clock::now();
      if (!catalog->versionsOf(root, pathOf(f), out, err)) fail(err);
      t.push_back(secondsSince(start));
      rows = out.size();
    }
    return median(t);
  };
  size_t busyRows = 0, quietRows = 0;
  const double busyTime = timeVersions(busiest, busyRows);
  size_t quiet = 0;
  while (quiet < files && generation[quiet] != 0) quiet++;
  const double quietTime = timeVersions(quiet, quietRows);
  // The whole tree of the last run, and of the first.
  const auto timeTree = [&](int64_t run, size_t& rows) {
    std::vector<double> t;
    for (int i = 0; i < 3; i++) {
      std::vector<VersionRow> out;
      const Clock::time_point start = Clock::now();
      if (!catalog->treeOf(run, root, "", out, err)) fail(err);
      t.push_back(secondsSince(start));
      rows = out.size();
    }
    return median(t);
  };
  size_t lastRows = 0, firstRows = 0, folderRows = 0;
  const double lastTree = timeTree(runs.back().id, lastRows);
  const double firstTree = timeTree(runs.front().id, firstRows);
  std::vector<double> folderTimes;
  for (int i = 0; i < 3; i++) {
    std::vector<VersionRow> out;
    const Clock::time_point start = Clock::now();
    if (!catalog->treeOf(runs.back().id, root, folders.front(), out, err)) fail(err);
    folderTimes.push_back(secondsSince(start));
    folderRows = out.size();
  }

  std::printf("history: %d nights over %zu files, %zu changed each night after the first\n",
              nights, files, changedPerNight);
  if (nights > 0) {
    std::printf("nights: %.1f s in all; first %.3f s, median %.3f s, last %.3f s\n", total,
                nightSeconds.front(), median(nightSeconds), nightSeconds.back());
  }
  std::printf("database: %.1f MB (%lld bytes) (target < 100 MB)\n", info.st_size / 1e6,
              static_cast<long long>(info.st_size));
  std::printf("versionsOf one file (%zu versions): %.4f s (target < 0.1 s)\n", busyRows,
              busyTime);
  std::printf("versionsOf one file (%zu version):  %.4f s (target < 0.1 s)\n", quietRows,
              quietTime);
  std::printf("treeOf the last run:  %.3f s, %zu rows (target < 0.1 s)\n", lastTree, lastRows);
  std::printf("treeOf the first run: %.3f s, %zu rows\n", firstTree, firstRows);
  std::printf("treeOf one folder of the last run: %.4f s, %zu rows\n", median(folderTimes),
              folderRows);
  return 0;
}
