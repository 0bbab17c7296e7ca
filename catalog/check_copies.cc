/*
 * Checks every copy the catalog lists: each is opened through openCopy and, where `readData` is
 * set, hashed with digestOfFile and compared with its recorded digest, which sorts it as intact,
 * missing or damaged. The verdict feeds three counters and a map keyed by content digest, which
 * later names the contents left with no intact copy. A verdict that differs from the recorded one
 * is written back through markCopy. The result is true only when both the missing and the damaged
 * count stay zero.
 */
#include "catalog/check_copies.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/copy_access.h"
#include "console/console.h"
#include "copying/copy_source.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// Each byte becomes two lowercase hex digits, high nibble first: a byte 0xA7 gives "a7".
std::string hexOf(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace

bool checkCopies(Catalog& catalog, bool readData) {
  std::vector<CopyRow> copies;
  std::string err;
  if (!catalog.allCopies(copies, err)) {
    panic("Error while reading the catalog " + catalog.path() + ": " + err);
  }
  int64_t intact = 0, missing = 0, damaged = 0;
  // Per content: whether an intact copy is left, and one place where it was.
  std::unordered_map<Digest, std::pair<bool, std::string>, DigestHash> contents;
  for (const CopyRow& copy : copies) {
    ScopedFd in;
    FileInfo info;
    std::string shown;
    CopyDamage found = CopyDamage::intact;
    // `shown` is set before any failure, so the messages can name the copy even when it is
    // missing.
    if (!openCopy(catalog.folder(), copy.path, in.out(), info, shown, err)) {
      mPrint("The copy " + shown + " is missing: " + err);
      found = CopyDamage::missing;
    } else if (readData) {
      Digest held;
      if (!digestOfFile(in.get(), shown, held, err)) {
        mPrint("The copy " + shown + " cannot be read: " + err);
        found = CopyDamage::damaged;
      } else if (held != copy.digest) {
        mPrint("The copy " + shown + " holds other bytes than were backed up.");
        found = CopyDamage::damaged;
      }
    }
    (found == CopyDamage::intact ? intact : found == CopyDamage::missing ? missing : damaged)++;
    auto& content = contents[copy.digest];
    if (found == CopyDamage::intact) content.first = true;
    // The first copy seen of a content gives the place named, whatever its state.
    if (content.second.empty()) content.second = shown;
    // A quick check cannot tell a copy damaged before from one intact again.
    if (found != copy.damage && (readData || found != CopyDamage::intact)) {
      // A quick check of a copy recorded as damaged that opens fine leaves the row alone; a copy
      // recorded as intact that is now missing is written as missing, with the current wall-clock
      // time.
      if (!catalog.markCopy(copy.digest, copy.path, found, wallClockNow(), err)) {
        panic("Error while writing the catalog " + catalog.path() + ": " + err);
      }
    }
  }
  for (const auto& [digest, content] : contents) {
    if (content.first) continue;
    mPrint("No intact copy of the content " + hexOf(digest) + " (as in " + content.second +
           ") is left: the next backup copies it again.");
  }
  mPrint("Checked " + std::to_string(copies.size()) + " copies: " + std::to_string(intact) +
         " intact, " + std::to_string(missing) + " missing, " + std::to_string(damaged) +
         " damaged.");
  // A quick check counts only missing copies, since `damaged` then stays zero.
  return missing == 0 && damaged == 0;
}
