/*
 * Checks the arguments of the settings commands and builds the lines that confirm or refuse them.
 * Each parser returns false with the whole message in err and leaves out untouched on failure; the
 * message builders only join the typed argument into fixed text.
 */
#include "script/settings.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <system_error>

bool parseThreads(std::string_view arg, int& out, std::string& err) {
  // from_chars takes a minus sign but no plus sign.
  const bool plus = !arg.empty() && arg[0] == '+';
  const std::string_view number = plus ? arg.substr(1) : arg;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Every character must be used, and a minus after a stripped plus is refused, since from_chars
  // would read the rest of '+-3' as -3.
  const bool whole = end == number.data() + number.size() && !(plus && number.starts_with('-'));
  const std::string prefix = "Error parsing argument for 'threads': \"" + std::string(arg) + "\"";
  // Format is checked before range: on out of range from_chars still sets end past the digits, so
  // '2147483648' passes this check and reaches the next one.
  if (ec == std::errc::invalid_argument || !whole) {
    err = prefix + " is not a decimal integer";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    err = prefix + " is out of the range of a 32-bit integer";
    return false;
  }
  // Zero and negatives, down to -2147483648, get their own message rather than the parse prefix.
  if (value < 1) {
    err = "Threads must be 1 or more.";
    return false;
  }
  out = value;
  return true;
}

std::string threadsMessage(std::string_view arg, int threads) {
  // The plural follows the parsed count while the number is shown as typed, so '01' with a count
  // of 1 reads 'thread'.
  return "Will be using " + std::string(arg) + " hashing thread" + (threads > 1 ? "s" : "") +
         " from now on.";
}

bool compileExpression(std::string_view commandWord, const std::string& arg,
                       std::shared_ptr<const re2::RE2>& out, std::string& err) {
  // Quiet: a bad expression is reported by us, and nothing goes to standard error.
  auto re = std::make_shared<const re2::RE2>(arg, re2::RE2::Quiet);
  if (!re->ok()) {
    err =
        "Error compiling regular expression for '" + std::string(commandWord) + "': " + re->error();
    return false;
  }
  out = std::move(re);
  return true;
}

bool parseKeepPolicy(std::string_view arg, KeepPolicy& out, std::string& err) {
  if (arg == "deep") {
    out = KeepPolicy::deepest;
  } else if (arg == "shallow") {
    out = KeepPolicy::shallowest;
  } else {
    err = "Can keep either \"deep\" or \"shallow\".";
    return false;
  }
  return true;
}

std::string cacheMessage(std::string_view arg, bool dryRun) {
  if (dryRun) {
    return "Will be reading file digests from the cache " + std::string(arg) +
           " from now on; a dry run writes nothing to it.";
  }
  return "Will be keeping file digests in the cache " + std::string(arg) + " from now on.";
}

bool parseRunNumber(std::string_view arg, int& out, std::string& err) {
  int run = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), run);
  // Unlike parseThreads no plus sign is taken, and every fault, range included, gives the same
  // message; '+3' and '0' are both refused.
  if (ec != std::errc() || end != arg.data() + arg.size() || run < 1) {
    err = "Invalid run number for 'fromrun': " + std::string(arg) +
          ". It must be a whole number of at least 1.";
    return false;
  }
  out = run;
  return true;
}

std::string catalogMessage(std::string_view arg, bool dryRun) {
  if (dryRun) {
    return "Will be reading the catalog " + std::string(arg) +
           " from now on; a dry run writes nothing to it.";
  }
  return "Will be keeping a catalog of the backups in " + std::string(arg) + " from now on.";
}

std::string catalogErrorLine(std::string_view arg, std::string_view reason) {
  return "Cannot use the catalog " + std::string(arg) + ": " + std::string(reason);
}

std::string cacheErrorLine(std::string_view arg, std::string_view reason) {
  return "Cannot use the files cache " + std::string(arg) + ": " + std::string(reason);
}
