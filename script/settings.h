#pragma once
// Checking the arguments of the settings commands and the messages that confirm them.

#include <memory>
#include <string>
#include <string_view>

#include "engine/records.h"

// Parses the argument of `threads`: a decimal integer with an optional sign in the signed
// 32-bit range, at least 1. On failure `err` is the whole message to print.
bool parseThreads(std::string_view arg, int& out, std::string& err);

// "Will be using " + arg as typed + " hashing thread(s) from now on."
std::string threadsMessage(std::string_view arg, int threads);

// Compiles `arg` as a regular expression (RE2 syntax) for the settings command
// `commandWord` ("include" or "exclude"). On failure `err` is the whole message to print.
bool compileExpression(std::string_view commandWord, const std::string& arg,
                       std::shared_ptr<const re2::RE2>& out, std::string& err);

// The keep policy named by the argument of `keep`: "shallow" 0, "deep" 1. On failure
// `err` is the whole message to print.
bool parseKeepPolicy(std::string_view arg, KeepPolicy& out, std::string& err);

// "Will be keeping file digests in the cache " + arg + " from now on.", or in a dry run,
// which writes none, "Will be reading file digests from the cache " + arg + " from now on;
// a dry run writes nothing to it."
std::string cacheMessage(std::string_view arg, bool dryRun);

// Parses the argument of `fromrun`: a run's number, a decimal integer of at least 1. On
// failure `err` is the whole message to print.
bool parseRunNumber(std::string_view arg, int& out, std::string& err);

// "Will be keeping a catalog of the backups in " + arg + " from now on.", or in a dry run
// "Will be reading the catalog " + arg + " from now on; a dry run writes nothing to it."
std::string catalogMessage(std::string_view arg, bool dryRun);

// "Cannot use the catalog " + arg + ": " + reason.
std::string catalogErrorLine(std::string_view arg, std::string_view reason);

// The line that says why the files cache `arg` cannot be used: "Cannot use the files cache "
// + arg + ": " + reason.
std::string cacheErrorLine(std::string_view arg, std::string_view reason);
