// The pattern summary, the failure routines that every failure path shares,
// and the one way a run ends.
#pragma once

#include <initializer_list>
#include <string_view>

#include "report/console.h"
#include "report/run_state.h"

namespace zt::report {

// Records errno as the run's last error (its number, as error_text knows it).
void set_last_error(RunState& run, int errnum);

// Prints an error line: `fmt` begins "\n\nERROR: << %s >> " and its first
// value, error_text(last_error), is put in front of `args`.
void error_line(RunState& run, std::string_view fmt, std::initializer_list<Arg> args = {});

void print_summary(RunState& run);
// Writes out and closes the streams of the file in process; on failure
// reports it and ends the run (status 1) without a summary.
void close_files(RunState& run);
// Deletes the work file, if one exists; a failure is reported and the run goes on.
void delete_work_file(RunState& run);
void report_file_unchanged(RunState& run);
void report_disk_full(RunState& run);

// Ends the run: standard output is written out and RunEnded is thrown.
// The status is 1 when any error line was printed, else `status`.
[[noreturn]] void end_run(RunState& run, int status = 0);

}  // namespace zt::report
