#include "relocation/move_duplicate.h"

#include <cerrno>

#include "app/console.h"
#include "engine/paths.h"
#include "relocation/mirrored_dirs.h"
#include "sys/sys.h"

namespace {

const char* const duplicatesSuffix = "-Twinsel-duplicates";

// Opens a parent directory that lacks the owner's write permission for the move, and gives
// it its recorded mode back when restore() is called or, at the latest, when it goes away.
class ParentOpener {
 public:
  ParentOpener(const std::string& dir, const FileInfo& recorded) : dir_(dir), recorded_(recorded) {
    std::string ignored;
    if ((recorded.mode & 0200) == 0) opened_ = changeMode(dir, 0700, ignored);
  }
  ~ParentOpener() {
    try {
      restore();
    } catch (...) {
      // Only the message can fail here; the mode change itself has been tried.
    }
  }
  ParentOpener(const ParentOpener&) = delete;
  ParentOpener& operator=(const ParentOpener&) = delete;

  void restore() {
    if (!opened_) return;
    opened_ = false;
    std::string err;
    if (!changeMode(dir_, recorded_.permissions(), err)) {
      mPrint("Failed to restore parent directory permissions: " + err);
    }
  }

 private:
  std::string dir_;
  FileInfo recorded_;
  bool opened_ = false;
};

// Removes the directories that the move left empty, from `dir` upwards, never the root, and
// gives each directory above a removed one its modification time back.
void removeEmptyDirectories(std::string dir, const std::string& root) {
  while (dir != root) {
    const std::string up = parentOf(dir);
    const FileInfo upInfo = lstatOrPanic(up);
    std::string err;
    if (!removeDirectory(dir, err)) return;
    mPrint("Removed now-empty directory " + dir);
    dir = up;
    reapplyModTime(dir, upInfo);
  }
}

}  // namespace

std::string duplicatesTreePath(const std::string& root, const std::string& file) {
  // "/" already ends in the separator: its duplicates get one directory of their own.
  if (root == "/") {
    if (file.size() > 1 && file.front() == '/') return "/" + std::string(duplicatesSuffix) + file;
    return file;
  }
  if (file.size() > root.size() && file.compare(0, root.size(), root) == 0) {
    return root + duplicatesSuffix + file.substr(root.size());
  }
  return file;
}

std::vector<MetadataAction> moveDuplicate(const std::string& root, const std::string& filePath,
                                          const std::string& keptText, bool dryRun,
                                          bool nonstop) {
  const std::string absRoot = absPanic(root);
  const std::string file = absPanic(filePath);
  const std::string target = duplicatesTreePath(absRoot, file);
  mPrint("");
  if (dryRun) {
    mPrint(file + " is the same as " + keptText + ". I would have tried to move it to " + target +
           " but dry-run is enabled.");
    return {};
  }
  mPrint(file + " is the same as " + keptText + ". Moving it to " + target + ".");

  const std::string parent = parentOf(file);
  std::vector<MetadataAction> actions = makePathWithPermissions(parentOf(target), parent, absRoot);
  if (targetExists(target)) {
    reportExistingTarget(target, nonstop);
    return actions;
  }

  const FileInfo parentInfo = lstatOrPanic(parent);
  std::string err;
  bool moved;
  int moveErrno;
  {
    ParentOpener opener(parent, parentInfo);
    moved = renameNoReplace(file, target, err);
    moveErrno = errno;
    opener.restore();
  }
  if (!moved && moveErrno == EEXIST) {
    // Something appeared at the target after the check: it is kept, exactly as above.
    reportExistingTarget(target, nonstop);
    return actions;
  }
  if (!moved) {
    if (!nonstop) panic("Failed to move " + file + ": " + err);
    mPrint("Failed to move " + file + " but nonstop processing is enabled so I'll keep going: " +
           err);
  }
  reapplyModTime(parent, parentInfo);
  removeEmptyDirectories(parent, absRoot);
  return actions;
}
