// Acting on the interrupt key. The signal handler only records the key; the
// run looks at it at its safe points (after each read of a copy, between
// files, in every wait for another thread, in the key wait) and never inside
// a swap. A step that meets it returns Failure::key(), and the one place
// that ends the run calls `break_handler`.
#pragma once

#include "run/run.h"

namespace zt {

// Cleans up, reports and ends the run by the interrupt (RunEnded with
// `interrupted` set; `main` then ends the process by SIGINT).
[[noreturn]] void break_handler(Run& run);

// Whether the interrupt key waits to be acted on.
inline bool key_pressed(Run& run) { return run.platform.interrupt_requested(); }

}  // namespace zt
