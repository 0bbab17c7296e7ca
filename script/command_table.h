#pragma once
// The words of the script: every command the interpreter knows, what kind it is, and for
// the work commands the task counter they count in and the texts they print.

#include <string>
#include <string_view>
#include <vector>

// The five classes of work commands, one task counter each.
enum class CounterClass {
  save,     // save and the compare commands: read the seen table during their run
  load,     // load: adds to the seen table
  scan,     // scan: adds to the seen table
  cleanup,  // cleanup, copynew, copyallnew: read the seen table during their run
  both,     // scancleanup, scancopynew, scancopyallnew: read and add
};

enum class CommandKind {
  directory,  // the seven directory commands
  save,
  load,
  compare,  // the five compare commands
  reset,
  wait,
  keep,
  ask,
  threads,
  include,
  exclude,
  noinclude,
  noexclude,
  onlybefore,
  onlyafter,
  dry,
  nonstop,
  dostop,
  cache,
  catalog,
  restore,      // restore DIR TARGET
  versions,     // versions DIR
  runs,
  checkcopies,  // and checkcopiesquick
  asof,
  fromrun,
  quiet,
  summary,
  report,
  misplacedAnd,  // "and" where a command word belongs
};

struct Command {
  std::string_view name;
  CommandKind kind = CommandKind::misplacedAnd;
  CounterClass counter = CounterClass::save;  // work commands only
  // Directory commands: the flags processDirectory receives, whether a target follows the
  // directory list, and the fixed parts of the start and finishing lines.
  bool addToSeen = false;
  bool cleanup = false;
  bool withTarget = false;
  bool firstCopyOnly = true;
  std::string_view startText;
  std::string_view finishText;
  // Compare commands: the groups shown.
  bool showBoth = false;
  bool showFileOnly = false;
  bool showSeenOnly = false;
  // checkcopies: whether every copy is read whole.
  bool readData = false;
};

// The command whose name equals `word` exactly (byte for byte), or null.
const Command* findCommand(std::string_view word);

// The directory list as printed: the directories joined with " and ".
std::string joinDirectories(const std::vector<std::string>& dirs);

// "Starting the scanning of A and B...", with " to " + target for the copy commands.
std::string startLine(const Command& command, const std::vector<std::string>& dirs,
                      const std::string& target);

// "Finished the scanning of A and B."; the copy commands name their sources only.
std::string finishingLine(const Command& command, const std::vector<std::string>& dirs);
