#pragma once
// Tidying up after backup runs that were interrupted (a kill, a power cut): what they left in
// their target folders is put in order by the next run with the catalog.

#include <cstdint>

#include "catalog/catalog.h"

// For every run of the catalog that never finished, whose process is gone (or ran before
// the last boot), and that no run has tidied up after yet: removes the temporary files of
// unfinished copies that it left in its target folder (names beginning ".twinsel-copy-",
// reached without following a link), and gives the directories below it the modes and
// times of the source directories they mirror, as the run's last step would have; then
// notes the run as tidied. Prints a
// line for what it does and for what it cannot do; nothing here ends the program.
void tidyInterruptedRuns(Catalog& catalog);
