// The one place a zt run ends by a failure or the interrupt key: every
// Failure that a step of the run, the copy or the committer returns comes
// here. The files in flight before the failure's file are completed first,
// as the serial run would have swapped them in; a failure met meanwhile
// (an earlier file's, or the key) is the one that ends the run. Then
// `end_by` (run/endings.h) prints the line of the failure's row for its
// file, runs the row's steps and ends the run by RunEnded.
#pragma once

#include "commit/committer.h"
#include "run/endings.h"
#include "run/run.h"

namespace zt::engine {

[[noreturn]] void end_run_at(Run& run, Committer& committer, Failure failure);

}  // namespace zt::engine
