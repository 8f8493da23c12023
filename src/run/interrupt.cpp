#include "run/interrupt.h"

#include "report/messages.h"
#include "run/endings.h"

namespace zt {

void break_handler(Run& run) {
  run.acting_on_key = true;
  complete_pending(run);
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

}  // namespace zt
