#include <string>

#include "cli/app.h"
#include "cli/build_stamp.h"
#include "cli/usage_text.h"
#include "run/interrupt.h"

namespace zt::cli {

void show_usage(Run& run) {
  std::string time_and_about = std::string(kBuildTime) + "\n" + std::string(text::kAbout);
  run.console.print(text::kBanner, {kBuildDate, time_and_about});
  run.console.print(text::kPrompt);
  run.console.flush();  // the prompt shows before the wait
  if (run.platform.wait_for_key() == platform::KeyResult::interrupted || key_pressed(run))
    break_handler(run);
  run.console.print(text::kErasePrompt);
  for (std::string_view line : text::kUsageLines) run.console.print(line);
}

}  // namespace zt::cli
