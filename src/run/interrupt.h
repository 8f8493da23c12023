// Acting on the interrupt key. The signal handler only records the key; the
// run calls `check_interrupt` at its safe points (after each read of a copy,
// between files, while patterns are listed, in the key wait) and never
// inside a swap.
#pragma once

#include "run/run.h"

namespace zt {

// Cleans up, reports and ends the run by the interrupt (RunEnded with
// `interrupted` set; `main` then ends the process by SIGINT).
[[noreturn]] void break_handler(Run& run);

// Acts on a recorded interrupt, if there is one.
inline void check_interrupt(Run& run) {
  if (run.platform.interrupt_requested()) break_handler(run);
}

}  // namespace zt
