/*
 * Holds the help screen and the version line as compile-time string views and hands them out
 * without copying. The help is three adjacent literals joined by the compiler: a title line with
 * the version macro spliced in, a line of four spaces, then a raw literal between help( and )help.
 * Inside the raw literal, quotes and backslashes need no escapes, and only a ")help" followed by a
 * double quote would end it. Both views point at literals with static storage, so they stay valid
 * for the whole run.
 */
#include "script/help_text.h"

namespace {

// Command syntax is indented by four spaces; descriptions start in column 34.
constexpr std::string_view text =
    "Twinsel - Duplicate file management - v" TWINSEL_VERSION "\n"
    "    \n"
    R"help(Twinsel is a somewhat scriptable duplicate file manager. Its command line is a
small script of commands, carried out one after another. The simplest use finds
the duplicates within one directory tree and moves them away:

    twinsel scancleanup MyDirectory

To remove from Dir3 the files that also exist under Dir1 or Dir2, without
touching Dir1 and Dir2 and without deduplicating the files within Dir3:

    twinsel scan Dir1 scan Dir2 cleanup Dir3

To deduplicate the files within Dir3 as well, make scancleanup the last command:

    twinsel scan Dir1 scan Dir2 scancleanup Dir3

The state of a drive that is mounted only now and then can be saved:

    twinsel scan Dir1 save dir1-files.tsd

and used later, while the drive is away:

    twinsel load dir1-files.tsd scan Dir2 scancleanup Dir3

Here the load and the scan of Dir2 run at the same time.

Filters limit the files considered. This considers only the files under Dir1
that were modified between 2 and 3 days ago and whose full path contains "A" but
not "B":

    twinsel include A exclude B onlybefore 2d onlyafter 3d scancleanup Dir1

Duplicates are never deleted: they are moved. For example

    twinsel scancleanup Dir4

moves a duplicate Dir4/subdir/filename.ext to
Dir4-Twinsel-duplicates/subdir/filename.ext, so moving the contents of the
duplicates tree back undoes the cleanup. Directories created under the
"-Twinsel-duplicates" tree receive the permissions and modification dates of the
directories they mirror; their owner, group and other metadata are not
guaranteed. Files are moved with the operating system's own move and keep what
such a move keeps.

Files never seen before can be copied elsewhere, as an incremental backup:

    twinsel load backed.tsd scancopynew ~ /mnt/external_hdd save backed.tsd

or, with a catalog that records every run, the same line every night:

    twinsel catalog /mnt/backup/home.db scancopynew ~ /mnt/backup/$(date +%F)

and the tree as the last night saw it is given back with:

    twinsel catalog /mnt/backup/home.db restore ~ /tmp/home-back

Twinsel starts with an empty state and executes the command words in sequence:
the commands add files to the state as "seen", or move away the files that were
seen more than once.

The available commands are:

    scan "directory"             Adds every file of the directory tree to the
                                 state as seen. Deduplicates nothing.

    cleanup "directory"          Moves the files of the directory tree whose
                                 contents were already seen into the duplicates
                                 tree. Adds nothing to the state, so a content
                                 present twice in this tree alone is not
                                 deduplicated.

    copynew "dir1" "dir2"        Like cleanup, but instead of moving the files
                                 already seen, copies the files of dir1 that
                                 were never seen into dir2, keeping the
                                 directory structure. Adds nothing to the state.

    scancleanup "directory"      Like cleanup, but also adds the files to the
                                 state as seen, so contents present several
                                 times in the tree are deduplicated too, and
                                 contents seen before the command are
                                 deduplicated even at their first occurrence.

    scancopynew "dir1" "dir2"    Like scancleanup, but copies the never-seen
                                 files into dir2 instead of moving the seen
                                 ones.

    copyallnew "dir1" "dir2"     Like copynew, but when a never-seen content
                                 occurs several times under dir1, every
                                 occurrence is copied, not only the first.

    scancopyallnew "dir1" "dir2" Like scancopynew, with the same difference.

    save "savefile.tsd"          Writes the state to a file, to deduplicate
                                 later against a drive that is not present, or
                                 to avoid scanning unchanged directories again.

    load "savefile.tsd"          Merges a saved state into the current one. May
                                 be used several times.

    reset                        Forgets all seen files.

    keep shallow                 Chooses which copy scancleanup keeps among
    keep deep                    duplicates: the one closest to the root
                                 (shallow), or the most deeply nested one (deep,
                                 the default).

    ask                          Makes scancleanup ask which file to keep. A
                                 parent directory may be chosen, so that all
                                 files under it stay; a duplicate under two
                                 chosen directories stays in both.

    wait                         Waits for all previous commands to finish
                                 before going on, even where they could run in
                                 parallel.

    threads n                    The number of hashing threads of each command
                                 that runs, and of files a restore copies at
                                 once. The default is 2. Affects the commands
                                 after it only.

    compare "saved.tsd"          Compare the seen files with the hashes stored
    comparediff "saved.tsd"      in a state file. compareboth shows the files
    compareboth "saved.tsd"      both seen and in the file, comparefileonly the
    comparefileonly "saved.tsd"  files in the file but not seen, compareseenonly
    compareseenonly "saved.tsd"  the files seen but not in the file, comparediff
                                 the last two together, and compare all three.
                                 Useful to check that two locations hold the
                                 same data, regardless of their directory
                                 structure.

    include "regex"              Considers only the files whose full path
                                 contains a match of the regular expression.
                                 Affects the commands after it; loading is not
                                 filtered. Exclusions apply after inclusions. A
                                 second include replaces the first; combine
                                 alternatives with "|".

    exclude "regex"              Files whose full path contains a match of the
                                 regular expression are not scanned at all. The
                                 remarks on include apply.

    onlybefore timestamp         Considers only the files modified strictly
                                 before a unix timestamp. Nd, Nh and Nm give a
                                 time N days, hours or minutes in the past, so
                                 onlybefore 7d keeps only the files older than 7
                                 days. A second onlybefore replaces the first.

    onlyafter timestamp          Considers only the files modified at or after
                                 the timestamp, with the same forms, so
                                 onlyafter 7d keeps only the files modified in
                                 the last 7 days.

    noinclude                    Removes the inclusion for the commands after
                                 it.

    noexclude                    Removes the exclusion for the commands after
                                 it.

    dry                          The commands after it do not change the file
                                 system. Best put first.

    nonstop                      Errors while moving duplicates or copying new
                                 files do not halt the run, for the commands
                                 after it. Some errors still stop it. A copy
                                 that fails is not recorded as seen, so a later
                                 run tries it again. With copyallnew or
                                 scancopyallnew and several sources joined by
                                 "and", files from different sources that
                                 collide in the target are copied only once;
                                 the others fail.

    dostop                       Undoes nonstop for the commands after it.
                                 Halting on errors is the default.

    cache "files.db"             Keeps the digests of the files read in a
                                 cache file (created with mode 0600), so that
                                 later runs take the digest of a file whose
                                 path, size, times, device and inode are
                                 unchanged instead of reading it again. For the
                                 commands after it; a dry run does not write it.
                                 Keep it outside the trees that are scanned.

    catalog "home.db"            Keeps a backup catalog (created with mode
                                 0600): every copy command after it records
                                 its run, the tree it met and where its copies
                                 lie, and counts the contents that have an
                                 intact copy as seen, so that the same line
                                 backs up every night without a state file.

    restore "dir" "target"       Puts back the files and folders under dir
                                 into target as the last finished run of the
                                 catalog saw them, each from a copy whose
                                 digest it checks. Never replaces a file.

    asof timestamp               restore takes the last finished run that
                                 started before the time (as onlybefore).

    fromrun n                    restore takes run n, finished or not.

    versions "dir"               Lists the contents of each file under dir
                                 across the runs, with a copy of each.

    runs                         Lists the runs of the catalog.

    checkcopies                  Reads every copy the catalog points to and
    checkcopiesquick             checks its digest (quick: only that it is
                                 there). What is missing or damaged no longer
                                 counts as backed up.

    summary                      Prints a summary after each directory command
                                 (files considered, bytes read, duplicates
                                 moved, copies made, files left, failures) and
                                 the run's totals with its time at the end.

    quiet                        Prints no line per file (moves, copies,
                                 removed directories) nor progress lines:
                                 errors, notices, start and finishing lines
                                 and summaries only. For cron.

    report "run.jsonl"           Writes one JSON line per event (commands,
                                 moves, copies, files left, failures, the end
                                 of the run) to a report file, created with
                                 mode 0600 or appended to, for the commands
                                 after it.

    and                          Joins directories after scan, cleanup and
                                 scancleanup, and the sources of the copy
                                 commands, so that the command treats them as
                                 one: the threads are shared instead of
                                 multiplied, and for scancleanup duplicates
                                 across the joined directories follow the keep
                                 policy, whereas separate scancleanup commands
                                 always remove from a later directory what an
                                 earlier one saw. May be repeated, e.g.
                                 "twinsel scancleanup dir1 and dir2 and dir3".

The state is not kept between runs, unless it is saved with save and loaded
again with load.

Commands run in parallel where they cannot disturb each other. save, cleanup,
copynew, copyallnew and the compare commands may run in parallel with each
other; load and scan may run in parallel with each other. reset, wait,
scancopynew, scancopyallnew and scancleanup never run in parallel with other
commands. keep and ask wait for a pending scancleanup. Every other command, dry
for example, takes effect at once, but only for the commands after it. Three
consecutive scans with the default of 2 threads thus hash with 6 threads at
once:

    twinsel scan Dir1 scan Dir2 scan Dir3

To scan several directories on one rotational disk, lower the threads or put
wait between the scans.

When a move is explained, the second path may begin with "[?]": that file was
loaded from a state file, so it may not exist, or may be relative to another
working directory.

---
Twinsel comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law. See
the licence distributed with it, the MIT licence in the file LICENSE, for the
terms of use and redistribution.
)help";

// The same version macro as in the help title, after a fixed lowercase word and before a newline.
// The macro must expand to a string literal, or the adjacent-literal join does not compile.
constexpr std::string_view version = "twinsel " TWINSEL_VERSION "\n";

}  // namespace

// The whole help screen, from the title line to the licence note; the raw literal ends with a
// newline before its closing delimiter, so the text ends in one.
std::string_view helpText() { return text; }

// One line with its newline included, so a caller prints it as is.
std::string_view versionLine() { return version; }
