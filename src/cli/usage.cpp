#include <string>

#include "cli/app.h"
#include "cli/build_stamp.h"
#include "cli/usage_text.h"
#include "run/endings.h"
#include "run/interrupt.h"

namespace zt::cli {

void show_usage(Run& run) {
  std::string time_and_about = std::string(kBuildTime) + "\n" + std::string(text::kAbout);
  run.console.print(text::kBanner, {kBuildDate, time_and_about});
  run.console.print(text::kPrompt);
  run.console.flush();  // the prompt shows before the wait
  // Before any file: nothing is in flight, and the key ends the run as it
  // would anywhere else.
  if (run.platform.wait_for_key() == platform::KeyResult::interrupted || key_pressed(run))
    end_by(run, Failure::key());
  run.console.print(text::kErasePrompt);
  for (std::string_view line : text::kUsageLines) run.console.print(line);
}

}  // namespace zt::cli
