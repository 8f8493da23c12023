// The pattern summary and the error line: the two printed forms that the
// run's endings share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report/console.h"

namespace zt::report {

// Prints the summary of the pattern at `pattern_index` of `argv` (the
// arguments as typed, the patterns upper-cased), or nothing where its form
// says so. True when the count of changed files starts again from 0 after it.
bool print_summary(Console& console, const std::vector<std::string>& argv, int pattern_index,
                   bool delete_mode, int64_t files_changed);

// Whether print_summary prints for the pattern at `pattern_index`.
bool summary_prints(const std::vector<std::string>& argv, int pattern_index, bool delete_mode);

// Prints an error line: `fmt` begins "\n\nERROR: << %s >> " and its first
// value, the text of `error_number`, is put in front of `args`.
void print_error_line(Console& console, int error_number, std::string_view fmt,
                      std::initializer_list<Arg> args = {});

}  // namespace zt::report
