#include "report/summary.h"

#include "report/errors.h"
#include "report/messages.h"

namespace zt::report {

bool print_summary(Console& console, const std::vector<std::string>& argv, int pattern_index,
                   bool delete_mode, int64_t files_changed) {
  const int argc = static_cast<int>(argv.size());
  // Before the pattern loop the entries that the forms name may not exist.
  if (pattern_index < 3 || pattern_index >= argc) return false;
  const std::string& old_arg = argv[1];
  const std::string& new_arg = argv[2];
  const std::string& pattern = argv[static_cast<size_t>(pattern_index)];
  if (delete_mode) {
    console.print(msg::kSummaryDeleted, {old_arg, Arg::number(files_changed), Arg::name(pattern)});
    return true;
  }
  if (argc == 4) {
    console.print(msg::kSummaryOnePattern,
                  {old_arg, new_arg, Arg::number(files_changed), Arg::name(pattern)});
    return true;
  }
  // Several patterns: one total, after the last of them.
  if (pattern_index == argc - 1)
    console.print(msg::kSummaryTotal, {old_arg, new_arg, Arg::number(files_changed)});
  return false;
}

bool summary_prints(const std::vector<std::string>& argv, int pattern_index, bool delete_mode) {
  const int argc = static_cast<int>(argv.size());
  if (pattern_index < 3 || pattern_index >= argc) return false;
  return delete_mode || argc == 4 || pattern_index == argc - 1;
}

void print_error_line(Console& console, int error_number, std::string_view fmt,
                      std::initializer_list<Arg> args) {
  std::vector<Arg> all;
  all.reserve(args.size() + 1);
  all.emplace_back(error_text(error_number));
  all.insert(all.end(), args.begin(), args.end());
  console.error(fmt, all.data(), all.size());
}

}  // namespace zt::report
