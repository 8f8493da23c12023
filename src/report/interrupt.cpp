#include "report/interrupt.h"

#include "report/failure.h"
#include "report/messages.h"

namespace zt::report {

void break_handler(RunState& run) {
  try {
    run.work_stream.discard();  // the work file is deleted next
    close_files(run);
  } catch (const RunEnded&) {
    // close_files has reported its failure; the run still ends by the key.
    run.console.flush();
    throw RunEnded{1, true};
  }
  delete_work_file(run);
  run.console.print(msg::kTerminatedByUser);
  if (run.file_in_process) report_file_unchanged(run);
  print_summary(run);
  run.console.flush();
  throw RunEnded{run.console.error_printed() ? 1 : 0, true};
}

}  // namespace zt::report
