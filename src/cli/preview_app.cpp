#include "cli/preview_app.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "cli/escapes.h"
#include "preview/preview.h"
#include "report/console.h"
#include "report/errors.h"
#include "report/messages.h"

namespace zt::cli {

namespace {

constexpr int kChanges = 0;
constexpr int kNoChange = 1;
constexpr int kTrouble = 2;

// Decodes one of the two strings as zt does; a bad one is refused with zt's
// own text, here on standard error.
bool decode_argument(report::Console& err, const std::string& arg,
                     std::array<uint8_t, kStringMax>& buffer, int& length, const char* name) {
  if (!print_refusal(err, decode_escapes(arg, buffer, length), name)) return true;
  err.print("\n");
  return false;
}

std::string_view as_text(const std::array<uint8_t, kStringMax>& bytes, int length) {
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length)};
}

int preview_patterns(platform::Platform& platform, report::Console& out, report::Console& err,
                     const std::vector<std::string>& args, size_t block_size, unsigned workers) {
  std::array<uint8_t, kStringMax> old_string{};
  std::array<uint8_t, kStringMax> new_string{};
  int old_len = 0;
  int new_len = 0;
  if (!decode_argument(err, args[1], old_string, old_len, "<old string>") ||
      !decode_argument(err, args[2], new_string, new_len, "<new string>"))
    return kTrouble;
  // The replacement argument that is exactly the byte 0x04 deletes.
  if (args[2] == "\x04") new_len = 0;
  engine::Preview preview(platform, out, err, as_text(old_string, old_len),
                          as_text(new_string, new_len), block_size, workers);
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
                size_t block_size, unsigned workers) {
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
  return preview_patterns(platform, out, err, args, block_size, workers);
}

}  // namespace zt::cli
