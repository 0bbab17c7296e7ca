#pragma once
// The five task counters and the waits that keep conflicting commands apart: commands that
// add to the seen table (scan, load) never run beside commands that read it for their
// results (save, compare, cleanup, copynew, copyallnew), and the commands that do both
// (scancleanup, scancopynew, scancopyallnew) run alone.

#include "script/command_table.h"
#include "tasks/wait_group.h"

// One counter per class of work command, counting its running commands. Only the
// interpreter adds; each command's finisher takes its one off.
struct TaskCounters {
  WaitGroup wgSave;
  WaitGroup wgLoad;
  WaitGroup wgScan;
  WaitGroup wgCleanup;
  WaitGroup wgBoth;
};

WaitGroup& counterOf(TaskCounters& counters, CounterClass c);

// Waits until no command runs that a command of class `c` must not run beside:
//   scan, load:      wgSave, wgCleanup, wgBoth
//   save, cleanup:   wgLoad, wgScan, wgBoth
//   both:            all five
void waitForConflicts(TaskCounters& counters, CounterClass c);

// Waits until every counter is zero, in the order wgSave, wgLoad, wgScan, wgCleanup, wgBoth.
void waitForAll(TaskCounters& counters);
