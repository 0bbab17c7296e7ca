/*
 * Builds the fixed table of script commands once and looks words up in it. Small builders fill in
 * a Command for each family (plain, directory, compare, check) and leave the other fields at their
 * defaults. The directory entries carry the fixed start and finishing texts, which startLine and
 * finishingLine complete with the directory list.
 */
#include "script/command_table.h"

namespace {

using K = CommandKind;
using C = CounterClass;

// Plain commands count as save unless told otherwise; for commands that launch no work the counter
// is not read.
Command simpleCommand(std::string_view name, K kind, C counter = C::save) {
  Command c;
  c.name = name;
  c.kind = kind;
  c.counter = counter;
  return c;
}

// The flags go straight onto the Command; a false firstCopyOnly is what tells copyallnew and
// scancopyallnew apart from copynew and scancopynew.
Command directoryCommand(std::string_view name, C counter, bool addToSeen, bool cleanup,
                         bool withTarget, bool firstCopyOnly, std::string_view startText,
                         std::string_view finishText) {
  Command c = simpleCommand(name, K::directory, counter);
  c.addToSeen = addToSeen;
  c.cleanup = cleanup;
  c.withTarget = withTarget;
  c.firstCopyOnly = firstCopyOnly;
  c.startText = startText;
  c.finishText = finishText;
  return c;
}

// Each flag shows one group: compare shows all three, comparediff the two one-sided groups, and
// each of the other three one group.
Command compareCommand(std::string_view name, bool both, bool fileOnly, bool seenOnly) {
  Command c = simpleCommand(name, K::compare);
  c.showBoth = both;
  c.showFileOnly = fileOnly;
  c.showSeenOnly = seenOnly;
  return c;
}

// Check commands always count in the both class.
Command checkCommand(std::string_view name, bool readData) {
  Command c = simpleCommand(name, K::checkcopies, C::both);
  c.readData = readData;
  return c;
}

// A function-local static, built on the first lookup; C++ makes that first build thread safe. Each
// name occurs once, so the first match in findCommand is the only one.
const std::vector<Command>& commands() {
  // The start and finishing texts end in a space or in "of ", because the directory list is
  // appended directly after them.
  static const std::vector<Command> table = {
      directoryCommand("scan", C::scan, true, false, false, true, "Starting the scanning of ",
                       "Finished the scanning of "),
      directoryCommand("cleanup", C::cleanup, false, true, false, true, "Starting the cleanup of ",
                       "Finished the cleanup of "),
      directoryCommand("scancleanup", C::both, true, true, false, true,
                       "Starting the scan and cleanup of ", "Finished the scan and cleanup of "),
      directoryCommand("copynew", C::cleanup, false, false, true, true,
                       "Starting the copying of new files from ",
                       "Finished the copying of new files from "),
      directoryCommand("copyallnew", C::cleanup, false, false, true, false,
                       "Starting the copying of all copies of new files from ",
                       "Finished the copying of of all copies of new files from "),
      directoryCommand("scancopynew", C::both, true, false, true, true,
                       "Starting the scan and the copying of new files from ",
                       "Finished the scan and the copying of new files from "),
      directoryCommand("scancopyallnew", C::both, true, false, true, false,
                       "Starting the scan and the copying of all copies of new files from ",
                       "Finished the scan and the copying of all copies of new files from "),
      simpleCommand("save", K::save, C::save),
      simpleCommand("load", K::load, C::load),
      compareCommand("compare", true, true, true),
      compareCommand("comparediff", false, true, true),
      compareCommand("compareboth", true, false, false),
      compareCommand("comparefileonly", false, true, false),
      compareCommand("compareseenonly", false, false, true),
      simpleCommand("reset", K::reset),
      simpleCommand("wait", K::wait),
      simpleCommand("keep", K::keep),
      simpleCommand("ask", K::ask),
      simpleCommand("threads", K::threads),
      simpleCommand("include", K::include),
      simpleCommand("exclude", K::exclude),
      simpleCommand("noinclude", K::noinclude),
      simpleCommand("noexclude", K::noexclude),
      simpleCommand("onlybefore", K::onlybefore),
      simpleCommand("onlyafter", K::onlyafter),
      simpleCommand("dry", K::dry),
      simpleCommand("nonstop", K::nonstop),
      simpleCommand("dostop", K::dostop),
      simpleCommand("cache", K::cache),
      simpleCommand("catalog", K::catalog),
      simpleCommand("restore", K::restore, C::both),
      simpleCommand("versions", K::versions, C::both),
      simpleCommand("runs", K::runs, C::both),
      checkCommand("checkcopies", true),
      checkCommand("checkcopiesquick", false),
      simpleCommand("asof", K::asof),
      simpleCommand("fromrun", K::fromrun),
      simpleCommand("quiet", K::quiet),
      simpleCommand("summary", K::summary),
      simpleCommand("report", K::report),
      simpleCommand("and", K::misplacedAnd),
  };
  return table;
}

}  // namespace

// A linear search over the table. A word that names no command returns null, and the caller
// decides what error that is.
const Command* findCommand(std::string_view word) {
  for (const Command& c : commands()) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

// Example: {"A", "B", "C"} gives "A and B and C"; an empty list gives "".
std::string joinDirectories(const std::vector<std::string>& dirs) {
  std::string joined;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) joined += " and ";
    joined += dirs[i];
  }
  return joined;
}

// Copy commands add the target only to the start line.
std::string startLine(const Command& command, const std::vector<std::string>& dirs,
                      const std::string& target) {
  std::string line = std::string(command.startText) + joinDirectories(dirs);
  if (command.withTarget) line += " to " + target;
  return line + "...";
}

// No target is appended here, whatever withTarget says.
std::string finishingLine(const Command& command, const std::vector<std::string>& dirs) {
  return std::string(command.finishText) + joinDirectories(dirs) + ".";
}
