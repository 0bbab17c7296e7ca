/*
 * Maps each command class to its own counter and waits, counter by counter, on the counters a
 * class must not run beside; the class both waits on all five through waitForAll.
 */
#include "script/scheduling.h"

WaitGroup& counterOf(TaskCounters& counters, CounterClass c) {
  switch (c) {
    case CounterClass::save:
      return counters.wgSave;
    case CounterClass::load:
      return counters.wgLoad;
    case CounterClass::scan:
      return counters.wgScan;
    case CounterClass::cleanup:
      return counters.wgCleanup;
    // both, and any value outside the named cases, leaves the switch and gets wgBoth.
    case CounterClass::both:
      break;
  }
  return counters.wgBoth;
}

void waitForConflicts(TaskCounters& counters, CounterClass c) {
  switch (c) {
    case CounterClass::scan:
    case CounterClass::load:
      counters.wgSave.wait();
      counters.wgCleanup.wait();
      counters.wgBoth.wait();
      return;
    case CounterClass::save:
    case CounterClass::cleanup:
      counters.wgLoad.wait();
      counters.wgScan.wait();
      counters.wgBoth.wait();
      return;
    // both leaves the switch to wait on every counter.
    case CounterClass::both:
      break;
  }
  waitForAll(counters);
}

void waitForAll(TaskCounters& counters) {
  counters.wgSave.wait();
  counters.wgLoad.wait();
  counters.wgScan.wait();
  counters.wgCleanup.wait();
  counters.wgBoth.wait();
}
