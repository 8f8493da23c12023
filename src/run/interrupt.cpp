#include "run/interrupt.h"

#include "report/messages.h"
#include "run/endings.h"

namespace zt {

void end_by_key(Run& run, FileInProcess* file) {
  const int pattern = pattern_of(run, file);
  // Only a file found and not yet committed or left alone is named.
  FileInProcess* const in_process = file != nullptr && file->stage != Stage::done ? file : nullptr;
  // The work file is deleted next, so its buffered bytes are not written.
  constexpr Step kCleanUp[] = {Step::drop_pending, Step::close_files, Step::delete_work_file};
  run_steps(run, in_process, kCleanUp, std::size(kCleanUp), true);
  run.console.print(report::msg::kTerminatedByUser);
  if (in_process != nullptr) report_file_unchanged(run, in_process);
  sync_directories(run);
  print_summary(run, pattern);
  if (in_process != nullptr) in_process->close_unwritten(run.platform);
  end_run(run, 0, true);
}

}  // namespace zt
