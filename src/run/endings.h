// How a run ends after a failure: one error line, then the fixed steps of
// that failure's row (failure_rows.h), then RunEnded. The steps of a run
// return what failed as a value (a Failure) that carries the file it
// belongs to; one place takes it (zt's is replace/ending.h), has the files
// in flight completed first, and calls `end_by`. Only `end_by` and
// `end_run` decide how a run ends. The clean-up routines that the rows
// share return what failed instead of ending the run.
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
// `shown`: what the failure itself names (Failure::shown), for a failure
// between files.
enum class Names { none, input, work, backup, work_and_input, shown };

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
// the interrupt key, which the run acts on where the value arrives; and the
// file it belongs to. A step on a file returns its failure without the file;
// who holds the file gives it (`at`). For the key, the file is the one the
// key met, or none between files; a file swapped in already (the key came
// during its swap) is not named, only its pattern's summary printed.
struct Failure {
  const FailureRow* row = nullptr;
  int error = 0;
  bool interrupted = false;
  FileInProcess* file = nullptr;
  // What a row that names `shown` names; it outlives the ending.
  std::string_view shown;

  static Failure of(const FailureRow& r, int errnum) {
    return Failure{&r, errnum, false, nullptr, {}};
  }
  static Failure key() { return Failure{nullptr, 0, true, nullptr, {}}; }
  // The same failure, of `f`.
  Failure at(FileInProcess* f) const { return Failure{row, error, interrupted, f, shown}; }
  // The same failure, naming `what`.
  Failure naming(std::string_view what) const {
    return Failure{row, error, interrupted, file, what};
  }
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

// The pattern whose summary an ending of `file` prints: the file's own,
// else the one in hand.
int pattern_of(const Run& run, const FileInProcess* file);

// Ends the run by `failure`, once the files in flight before it are
// completed: for the key by end_by_key (run/interrupt.h); for a row by its
// line (naming what the row names of the failure's file, with the error's
// text first), its steps on that file, whatever the file still holds open
// closed unwritten, and end_run.
[[noreturn]] void end_by(Run& run, const Failure& failure);

// Runs `steps` in order on `file` (null: the steps on a file do nothing).
// When close_files fails, its line is printed and the run ends at once
// (marked interrupted when `interrupted`).
void run_steps(Run& run, FileInProcess* file, const Step* steps, size_t count, bool interrupted);

// Writes out and closes the streams of `file`; 0, or the errno of the
// first thing that failed (both descriptors are released either way).
int close_files(platform::FileSystem& fs, FileInProcess& file);
// Deletes the work file of `file`, if one exists and its name is still its
// own; a failure is reported by its line and the run goes on. True when no
// work file of this run is left under that name.
bool delete_work_file(Run& run, FileInProcess* file);
// The same, unreported: for work files abandoned at an ending.
void remove_work_file(platform::FileSystem& fs, FileInProcess& file);
// A file given up unreported: closed unwritten and its work file removed.
void give_up_file(platform::FileSystem& fs, FileInProcess& file);
// Makes the swaps of the run so far durable: syncs each directory in which a
// file was swapped in, once, after every old content still held open is let
// go (`Run::old_contents`). A failure is reported by its line and the run
// goes on.
void sync_directories(Run& run);
// "FILE: ... was in process but un-modified", naming `file` (or no name).
void report_file_unchanged(Run& run, const FileInProcess* file);
void report_disk_full(Run& run);
// The summary of the pattern at `pattern_index` (report::print_summary),
// the count of changed files reset where its form says so; without it, of
// the pattern in hand.
void print_summary(Run& run, int pattern_index);
inline void print_summary(Run& run) { print_summary(run, run.pattern_index); }
// The file's header line (report::print_header), once, when a replacement
// has been made in it.
void print_header(Run& run, FileInProcess& file);

// Ends the run: standard output is written out and RunEnded is thrown, the
// swaps so far made durable first. The status is 1 when any error line was
// printed, else `status`.
[[noreturn]] void end_run(Run& run, int status, bool interrupted = false);

}  // namespace zt
