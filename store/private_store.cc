#include "store/private_store.h"

#include <cerrno>

#include "sys/file_system.h"
#include "tree/paths.h"

std::string privateStoreFault(const FileInfo* file, const std::string& folderPath,
                              const FileInfo& folder, uint32_t user) {
  if (file != nullptr && file->owner != user) {
    return "it belongs to user " + std::to_string(file->owner) + ", not to user " +
           std::to_string(user) + " who runs this program";
  }
  const bool othersMayWrite = (folder.permissions() & 022) != 0 ||
                              (folder.owner != user && folder.owner != 0);
  const bool sticky = (folder.permissions() & 01000) != 0;
  // In a sticky folder only the file's owner (or the folder's) may rename or remove it; a
  // file not yet there is made by this user, and one someone else made first is refused
  // above when it is opened.
  if (othersMayWrite && !sticky) {
    return "its folder " + folderPath + " may be written by other users";
  }
  return "";
}

bool checkPrivateStore(const std::string& path, std::string& err) {
  FileInfo file;
  bool exists = statPath(path, file, err);
  if (!exists && errno != ENOENT) return false;
  // The folder that holds the file itself, named as typed unless a link leads elsewhere.
  FileInfo link;
  std::string real;
  const bool viaLink = exists && lstatPath(path, link, err) && link.isSymlink();
  const std::string folderPath = viaLink && realPath(path, real) ? parentOf(real) : parentOf(path);
  FileInfo folder;
  if (!statPath(folderPath, folder, err)) return false;
  err = privateStoreFault(exists ? &file : nullptr, folderPath, folder, effectiveUser());
  return err.empty();
}
