/*
 * Settles which of two files with the same content stays when the user is to be asked. ask first
 * applies the standing choices (kept directories, then always-kept digests, through
 * decisionFromStandingChoices) and returns without console output when they decide. Otherwise it
 * builds the directory options from both parent lists, prints the numbered menu and reads lines
 * until one parses to a number on it, all under the Stats mutex. A directory answer is recorded in
 * keptDirectories and then settled by the same standing-choice rules, so this pair and later pairs
 * below that directory are decided alike.
 */
#include "relocation/ask.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <optional>

#include "console/console.h"
#include "tree/mirrored_dirs.h"

namespace {

// Answers: 0 keeps both, 1 keeps every copy of the content, 2 the earlier file, 3 the new
// file; 4 and above choose a directory.
constexpr int64_t firstDirectoryAnswer = 4;

// An empty parent list, as for a file directly in its root, is never kept.
bool holdsKeptDirectory(const std::vector<std::string>& parents,
                        const std::unordered_set<std::string>& keptDirectories) {
  return std::any_of(parents.begin(), parents.end(),
                     [&](const std::string& dir) { return keptDirectories.contains(dir); });
}

// The answer that the standing choices give, or none when the user has to be asked.
std::optional<KeepAnswer> decisionFromStandingChoices(
    const FileAndDir& newFile, const FileAndDir& earlier,
    const std::vector<std::string>& newParents, const std::vector<std::string>& earlierParents,
    const std::unordered_set<std::string>& keptDirectories,
    const std::unordered_set<Digest, DigestHash>& alwaysKept) {
  // Checked first, so a pair with different contents panics before any menu is printed.
  if (newFile.file.key != earlier.file.key) panic("Coding error. These files are different.");
  // An always-kept digest takes precedence over kept directories and keeps both copies.
  if (alwaysKept.contains(newFile.file.key)) return KeepAnswer::keepBoth;
  const bool newKept = holdsKeptDirectory(newParents, keptDirectories);
  const bool earlierKept = holdsKeptDirectory(earlierParents, keptDirectories);
  // A kept directory protects only the file below it, so when both lie under kept directories,
  // neither is moved.
  if (newKept && earlierKept) return KeepAnswer::keepBoth;
  if (newKept) return KeepAnswer::keepNew;
  if (earlierKept) return KeepAnswer::keepEarlier;
  return std::nullopt;
}

// The number at the start of `line`: blanks skipped, an optional sign, decimal digits; the
// rest of the line is ignored. None when there are no digits. Numbers too large for any
// menu come back as a large value, never wrapped.
std::optional<int64_t> answerFromLine(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  // The sign must touch the digits: in "- 3" the space after the sign leaves no digits, so the
  // line gives no answer.
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  const size_t digitsStart = i;
  int64_t value = 0;
  // Once reached, the cap stays (cap times 10 still fits in int64_t), so "99999999999999999999999"
  // reads as 2^40 and is rejected as out of range instead of wrapping into a menu number.
  constexpr int64_t cap = int64_t{1} << 40;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = std::min(cap, value * 10 + (line[i] - '0'));
  }
  if (i == digitsStart) return std::nullopt;
  return negative ? -value : value;
}

void printMenu(const FileAndDir& newFile, const FileAndDir& earlier,
               const std::vector<std::string>& options) {
  mPrint("");
  mPrint("Duplicate files found.");
  // Directory options are numbered downward: with three options, options[0] is 6, options[1] is 5
  // and options[2] is 4.
  const int64_t highest = firstDirectoryAnswer - 1 + static_cast<int64_t>(options.size());
  for (size_t k = 0; k < options.size(); ++k) {
    mPrint(std::to_string(highest - static_cast<int64_t>(k)) +
           ". From now on, keep all files under " + options[k]);
  }
  mPrint("3. Keep file " + newFile.file.path);
  mPrint("2. Keep file " + earlier.file.path);
  mPrint("1. Always keep this file.");
  mPrint("0. Keep both files.");
  mPrint("Type your choice and press enter:");
}

// Shows the menu until `in` gives a valid answer, one line per answer.
int64_t readValidAnswer(const FileAndDir& newFile, const FileAndDir& earlier,
                        const std::vector<std::string>& options, std::istream& in) {
  const int64_t highest = firstDirectoryAnswer - 1 + static_cast<int64_t>(options.size());
  for (;;) {
    printMenu(newFile, earlier, options);
    std::string line;
    // A last line without a line feed still counts as an answer; only a read that yields nothing
    // ends the program.
    if (!std::getline(in, line)) panic("No answer can be read: standard input has ended.");
    const std::optional<int64_t> answer = answerFromLine(line);
    // With no directory options the highest answer is 3, so 4 is then invalid.
    if (answer && *answer >= 0 && *answer <= highest) return *answer;
    mPrint("Invalid choice.");
  }
}

}  // namespace

std::vector<std::string> directoryOptions(const std::vector<std::string>& newParents,
                                          const std::vector<std::string>& earlierParents) {
  const bool newIsLonger = newParents.size() >= earlierParents.size();
  const std::vector<std::string>& longer = newIsLonger ? newParents : earlierParents;
  const std::vector<std::string>& shorter = newIsLonger ? earlierParents : newParents;
  std::vector<std::string> options;
  // Walks indices from the longer list's last entry down to 0. Example: {/r/a/b, /r/a} and {/r/c}
  // give /r/a at m=1, then /r/a/b and /r/c at m=0.
  for (size_t m = longer.size(); m-- > 0;) {
    options.push_back(longer[m]);
    // A shorter-list directory found anywhere in the longer list is skipped, so a shared /r
    // appears once.
    if (m < shorter.size() &&
        std::find(longer.begin(), longer.end(), shorter[m]) == longer.end()) {
      options.push_back(shorter[m]);
    }
  }
  return options;
}

KeepAnswer ask(const FileAndDir& newFile, const FileAndDir& earlier,
               std::unordered_set<std::string>& keptDirectories, Stats& stats,
               std::unordered_set<Digest, DigestHash>& alwaysKept, std::istream& in) {
  const std::vector<std::string> newParents = allParents(newFile.file.path, newFile.root);
  const std::vector<std::string> earlierParents = allParents(earlier.file.path, earlier.root);
  if (std::optional<KeepAnswer> settled = decisionFromStandingChoices(
          newFile, earlier, newParents, earlierParents, keptDirectories, alwaysKept)) {
    return *settled;
  }

  // No progress line may fall into the dialogue.
  std::scoped_lock statsLock(stats.mutex);
  // The lock taken above stays held until ask returns, including the bookkeeping after the answer.
  const std::vector<std::string> options = directoryOptions(newParents, earlierParents);
  const int64_t answer = readValidAnswer(newFile, earlier, options, in);
  switch (answer) {
    case 0:
      return KeepAnswer::keepBoth;
    case 1:
      // Every later pair with this digest now settles as keepBoth without asking.
      alwaysKept.insert(newFile.file.key);
      return KeepAnswer::keepBoth;
    case 2:
      return KeepAnswer::keepEarlier;
    case 3:
      return KeepAnswer::keepNew;
    default:
      break;
  }
  // Inverts printMenu's numbering: with three options, answer 5 gives k = 3 - 1 - 1 = 1.
  const size_t k = options.size() - static_cast<size_t>(answer - firstDirectoryAnswer) - 1;
  keptDirectories.insert(options[k]);
  const std::optional<KeepAnswer> settled = decisionFromStandingChoices(
      newFile, earlier, newParents, earlierParents, keptDirectories, alwaysKept);
  // Every option comes from one of the two parent lists, so the new kept directory decides this
  // pair.
  assert(settled.has_value());
  return settled.value_or(KeepAnswer::keepBoth);
}
