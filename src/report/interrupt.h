// Acting on the interrupt key. The signal handler only records the key; the
// run calls `check_interrupt` at its safe points (after each block of a copy,
// between files, while patterns are listed, in the key wait) and never
// inside a swap.
#pragma once

#include "report/run_state.h"

namespace zt::report {

// Acts on a recorded interrupt, if there is one.
inline void check_interrupt(RunState& run);

// Cleans up, reports and ends the run by the interrupt (RunEnded with
// `interrupted` set; `main` then ends the process by SIGINT).
[[noreturn]] void break_handler(RunState& run);

inline void check_interrupt(RunState& run) {
  if (run.platform.interrupt_requested()) break_handler(run);
}

}  // namespace zt::report
