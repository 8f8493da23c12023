#include "cli/preview_app.h"

#include <cerrno>
#include <new>

#include "cli/replacement_args.h"
#include "preview/preview.h"
#include "report/console.h"
#include "report/errors.h"
#include "report/messages.h"

namespace zt::cli {

namespace {

constexpr int kChanges = 0;
constexpr int kNoChange = 1;
constexpr int kTrouble = 2;

int preview_patterns(platform::Platform& platform, report::Console& out, report::Console& err,
                     const std::vector<std::string>& args, size_t block_size, unsigned workers,
                     const WalkSharing& sharing) {
  // A bad string is refused with zt's own text, here on standard error.
  Replacement replacement;
  if (!decode_replacement(err, args, &replacement)) {
    err.print("\n");
    return kTrouble;
  }
  engine::Preview preview(platform, out, err, replacement, block_size, workers, sharing);
  preview.run(std::vector<std::string>(args.begin() + 3, args.end()));
  out.flush();
  if (int e = out.write_error()) {
    err.print(report::msg::kPreviewCannotShow, {report::error_text(report::error_number(e))});
    return kTrouble;
  }
  if (preview.failed()) return kTrouble;
  return preview.would_change() ? kChanges : kNoChange;
}

}  // namespace

int run_preview(platform::Platform& platform, const std::vector<std::string>& args,
                size_t block_size, unsigned workers, const WalkSharing& sharing) {
  report::Console out(platform);
  report::Console err(platform, report::Console::Channel::standard_error);
  // Asked for, the usage is the output, as zt's usage screen is zt's.
  if (args.size() == 2 && args[1] == "--help") {
    out.print(report::msg::kPreviewUsage);
    out.print(report::msg::kPreviewHelp);
    out.flush();
    return out.write_error() == 0 ? kChanges : kTrouble;
  }
  if (args.size() < 4) {
    err.print(report::msg::kPreviewUsage);
    return kTrouble;
  }
  try {
    return preview_patterns(platform, out, err, args, block_size, workers, sharing);
  } catch (const std::bad_alloc&) {
    // Refused before the first item, or where no step could take it: its
    // line as far as memory allows.
    try {
      out.flush();
      err.print(report::msg::kPreviewCannotReadDirectory,
                {report::Arg::name("."), report::error_text(report::error_number(ENOMEM))});
    } catch (const std::bad_alloc&) {
    }
    return kTrouble;
  }
}

}  // namespace zt::cli
