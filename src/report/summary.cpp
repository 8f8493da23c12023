/*
 * Builds the lines a run prints around its work from plain values and sends them through
 * `Console`. One function decides the summary's form; both the printing and the query ask it, so
 * they cannot disagree. No count is kept here: the caller must act on the returned bool.
 */
#include "report/summary.h"

#include "report/errors.h"
#include "report/messages.h"

namespace zt::report {

void print_header(Console& console, std::string_view old_arg, std::string_view new_arg,
                  bool delete_mode, std::string_view path) {
  // Only the path goes in as a name, so control bytes in the typed strings are not masked at a
  // terminal.
  if (delete_mode)
    console.print(msg::kHeaderDeleting, {old_arg, Arg::name(path)});
  else
    console.print(msg::kHeaderReplacing, {old_arg, new_arg, Arg::name(path)});
}

SummaryForm summary_form(const std::vector<std::string>& argv, int pattern_index,
                         bool delete_mode) {
  const int argc = static_cast<int>(argv.size());
  // Past this check entries 1, 2 and `pattern_index` exist, which print_summary relies on when it
  // indexes `argv`.
  if (pattern_index < 3 || pattern_index >= argc) return SummaryForm::none;
  if (delete_mode) return SummaryForm::deleted;
  if (argc == 4) return SummaryForm::one_pattern;
  // With six entries, patterns 3 and 4 give none and 5 gives the total.
  return pattern_index == argc - 1 ? SummaryForm::total : SummaryForm::none;
}

bool print_summary(Console& console, const std::vector<std::string>& argv, int pattern_index,
                   bool delete_mode, int64_t files_changed) {
  const SummaryForm form = summary_form(argv, pattern_index, delete_mode);
  if (form == SummaryForm::none) return false;
  const std::string& old_arg = argv[1];
  const std::string& new_arg = argv[2];
  const std::string& pattern = argv[static_cast<size_t>(pattern_index)];
  switch (form) {
    case SummaryForm::deleted:
      console.print(msg::kSummaryDeleted,
                    {old_arg, Arg::number(files_changed), Arg::name(pattern)});
      return true;
    case SummaryForm::one_pattern:
      console.print(msg::kSummaryOnePattern,
                    {old_arg, new_arg, Arg::number(files_changed), Arg::name(pattern)});
      return true;
    case SummaryForm::total:
      // The total is never reset: it is printed once, after the last pattern.
      console.print(msg::kSummaryTotal, {old_arg, new_arg, Arg::number(files_changed)});
      return false;
    case SummaryForm::none: break;
  }
  return false;
}

bool summary_prints(const std::vector<std::string>& argv, int pattern_index, bool delete_mode) {
  return summary_form(argv, pattern_index, delete_mode) != SummaryForm::none;
}

void print_error_line(Console& console, int error_number, std::string_view fmt,
                      std::initializer_list<Arg> args) {
  // An initializer list cannot grow, so the values are copied behind the error text, which fills
  // the format's first %s.
  std::vector<Arg> all;
  all.reserve(args.size() + 1);
  all.emplace_back(error_text(error_number));
  all.insert(all.end(), args.begin(), args.end());
  console.error(fmt, all.data(), all.size());
}

}  // namespace zt::report
