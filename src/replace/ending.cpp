/*
 * Settles which failure ends the run, then ends it.
 */
#include "replace/ending.h"

namespace zt::engine {

// Each failure returned replaces the last, until none comes back.
void end_run_at(Run& run, Committer& committer, Failure failure) {
  while (Failure first = committer.complete_for_ending(failure)) failure = first;
  end_by(run, failure);
}

}  // namespace zt::engine
