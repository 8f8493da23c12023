// Acting on the interrupt key. The signal handler only records the key; the
// run looks at it at its safe points (after each read of a copy, between
// files, in every wait for another thread, in the key wait) and never inside
// a swap. A step that meets it returns Failure::key(), and the one place
// that ends the run ends it by `end_by_key`, through `end_by`.
#pragma once

#include "run/run.h"

namespace zt {

// Ends the run by the interrupt key, once the files in flight before it are
// completed: `file` (the one the key met; null between files, and a file
// swapped in already is not named) is closed and its work file deleted, the
// key's lines and its pattern's summary are printed, and RunEnded is thrown
// with `interrupted` set (`main` then ends the process by SIGINT).
[[noreturn]] void end_by_key(Run& run, FileInProcess* file);

// Whether the interrupt key waits to be acted on.
inline bool key_pressed(Run& run) { return run.platform.interrupt_requested(); }

}  // namespace zt
