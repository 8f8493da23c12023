// The printed forms that a run shares with its endings: a file's header
// line, the pattern summary and the error line. They take plain values; the
// run's state that decides when they print is the caller's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report/console.h"

namespace zt::report {

// A file's header line, once its first replacement is made: `old_arg` and
// `new_arg` as typed (`new_arg` unused when deleting), the file's path.
void print_header(Console& console, std::string_view old_arg, std::string_view new_arg,
                  bool delete_mode, std::string_view path);

// The form of the summary after the pattern at `pattern_index` of `argv`:
// none before the pattern loop (the entries it names may not exist yet),
// one per pattern when deleting or with one pattern, else one total after
// the last pattern.
enum class SummaryForm { none, deleted, one_pattern, total };
SummaryForm summary_form(const std::vector<std::string>& argv, int pattern_index, bool delete_mode);

// Prints the summary of the pattern at `pattern_index` of `argv` (the
// arguments as typed, the patterns upper-cased), in its summary_form. True
// when the count of changed files starts again from 0 after it.
bool print_summary(Console& console, const std::vector<std::string>& argv, int pattern_index,
                   bool delete_mode, int64_t files_changed);

// Whether print_summary prints for the pattern at `pattern_index`.
bool summary_prints(const std::vector<std::string>& argv, int pattern_index, bool delete_mode);

// Prints an error line: `fmt` begins "\n\nERROR: << %s >> " and its first
// value, the text of `error_number`, is put in front of `args`.
void print_error_line(Console& console, int error_number, std::string_view fmt,
                      std::initializer_list<Arg> args = {});

}  // namespace zt::report
