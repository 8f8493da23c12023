// How a run ends after a failure: one error line, then the fixed steps of
// that failure's row (failure_rows.h), then RunEnded. The steps of a run
// return what failed as a value (a Failure); one place takes it and calls
// `fail` or `break_handler`, and only those and `end_run` decide how a run
// ends. The clean-up routines that the rows share return what failed instead
// of ending the run.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "report/console.h"
#include "run/run.h"

namespace zt {

// The steps that may follow an error line, each one of the shared routines below.
enum class Step {
  drop_pending,      // forget the work file's buffered bytes: it is deleted next
  close_files,       // close_files; if that fails, its own line ends the run at once
  delete_work_file,  // delete_work_file
  file_unchanged,    // report_file_unchanged
  disk_full,         // report_disk_full
  summary,           // the swaps so far made durable, then print_summary
};

// What the line of a row names after its error text, from the file in process.
enum class Names { none, input, work, backup, work_and_input };

// One failure: the format of its error line, what it names, and the steps
// after it, in order.
struct FailureRow {
  std::string_view line;
  Names names = Names::none;
  // The line begins with the error's text ("ERROR: << %s >> ..."); a change
  // found by the run itself has no error to name.
  bool with_error_text = true;
  std::array<Step, 6> steps{};
  size_t count = 0;
};

constexpr FailureRow failure_row(std::string_view line, Names names,
                                 std::initializer_list<Step> steps, bool with_error_text = true) {
  FailureRow row{line, names, with_error_text};
  for (Step s : steps) row.steps[row.count++] = s;
  return row;
}

// What a step of a run met: nothing, a failure of its row with an errno, or
// the interrupt key, which the run acts on where the value arrives.
struct Failure {
  const FailureRow* row = nullptr;
  int error = 0;
  bool interrupted = false;

  static Failure of(const FailureRow& r, int errnum) { return Failure{&r, errnum, false}; }
  static Failure key() { return Failure{nullptr, 0, true}; }
  explicit operator bool() const { return row != nullptr || interrupted; }
};

// The errors of a resource that the run shares with what it holds open or
// has written ahead: space, descriptors, memory. Met ahead of a file's turn,
// they are not the file's own.
bool is_resource_error(int errnum);

// Records errno as the run's last error (its number, as error_text knows it).
void set_last_error(Run& run, int errnum);
// An error line with the text of the run's last error first.
void error_line(Run& run, std::string_view fmt, std::initializer_list<report::Arg> args = {});

// Completes the files being made durable before anything else is printed
// or ended.
void complete_pending(Run& run);

// Reports the failure `errnum` of the file in process by the row's line
// (with `args` after the error text), runs its steps and ends the run.
[[noreturn]] void fail(Run& run, int errnum, const FailureRow& row,
                       std::initializer_list<report::Arg> args = {});
// The same, naming what the row names of the file in process.
[[noreturn]] void fail(Run& run, const Failure& failure);
// The one place a step's failure ends the run: by its row, or by the key.
[[noreturn]] void end_with(Run& run, const Failure& failure);

// Runs `steps` in order. When close_files fails, its line is printed and the
// run ends at once (marked interrupted when `interrupted`).
void run_steps(Run& run, const Step* steps, size_t count, bool interrupted);

// Writes out and closes the streams of the file in process; 0, or the errno
// of the first thing that failed (both descriptors are released either way).
int close_files(Run& run);
// Deletes the work file, if one exists and its name is still its own; a
// failure is reported by its line and the run goes on. True when no work
// file of this run is left under that name.
bool delete_work_file(Run& run);
// The same for a file that is not the one in process, unreported: for work
// files abandoned at an ending.
void remove_work_file(platform::FileSystem& fs, FileInProcess& file);
// Makes the swaps of the run so far durable: syncs each directory in which a
// file was swapped in, once. A failure is reported by its line and the run
// goes on.
void sync_directories(Run& run);
void report_file_unchanged(Run& run);
void report_disk_full(Run& run);
void print_summary(Run& run);
// The file's header line, once, when a replacement has been made in it.
void print_header(Run& run, FileInProcess& file);

// Ends the run: whatever a failure left open is closed unwritten, standard
// output is written out and RunEnded is thrown. The status is 1 when any
// error line was printed, else `status`.
[[noreturn]] void end_run(Run& run, int status, bool interrupted = false);

}  // namespace zt
