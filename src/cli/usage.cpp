#include <string>

#include "cli/app.h"
#include "cli/build_stamp.h"
#include "cli/usage_text.h"
#include "report/failure.h"
#include "report/interrupt.h"

namespace zt::cli {

void show_usage(RunState& run) {
  std::string time_and_about = std::string(kBuildTime) + "\n" + std::string(text::kAbout);
  run.console.print(text::kBanner, {kBuildDate, time_and_about});
  run.console.print(text::kPrompt);
  run.console.flush();  // the prompt shows before the wait
  if (run.platform.wait_for_key() == platform::KeyResult::interrupted) report::break_handler(run);
  report::check_interrupt(run);
  run.console.print(text::kErasePrompt);
  for (std::string_view line : text::kUsageLines) run.console.print(line);
  report::end_run(run, 0);
}

}  // namespace zt::cli
