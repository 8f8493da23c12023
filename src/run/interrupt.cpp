#include "run/interrupt.h"

#include "report/messages.h"
#include "run/endings.h"

namespace zt {

void break_handler(Run& run) {
  // The files before the one in process complete first, as they did before
  // the key in a serial run.
  if (run.pending != nullptr) run.pending->complete_all(true);
  // The work file is deleted next, so its buffered bytes are not written.
  constexpr Step kCleanUp[] = {Step::drop_pending, Step::close_files, Step::delete_work_file};
  run_steps(run, kCleanUp, std::size(kCleanUp), true);
  run.console.print(report::msg::kTerminatedByUser);
  // Only a file found and not yet committed or left alone is named.
  if (run.file != nullptr) report_file_unchanged(run);
  sync_directories(run);
  print_summary(run);
  end_run(run, 0, true);
}

void end_with(Run& run, const Failure& failure) {
  if (failure.interrupted) break_handler(run);
  fail(run, failure);
}

}  // namespace zt
