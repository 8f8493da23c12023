// Every failure that ends a run, as data: the error line, what it names and
// the steps that follow it, in the order they run. A step reports its
// failure as `Failure::of(rows::kX, errno)`; the run ends by it in one place.
#pragma once

#include "report/messages.h"
#include "run/endings.h"

namespace zt::rows {

namespace msg = report::msg;
using S = Step;
using N = Names;

// Opening the file in process, or its write permission (what it holds is
// closed on the way out).
inline constexpr FailureRow kOpenInput = failure_row(msg::kErrOpenInput, N::input, {S::summary});
// Looking at what was opened.
inline constexpr FailureRow kBindInput =
    failure_row(msg::kErrBindInput, N::input, {S::close_files, S::summary});
// Creating the work file.
inline constexpr FailureRow kOpenWork = failure_row(msg::kErrOpenWork, N::work, {S::summary});
// Giving it the original's access ACL, mode and owner: the empty work file
// stays.
inline constexpr FailureRow kBindWork =
    failure_row(msg::kErrBindWork, N::work, {S::close_files, S::summary});

// Reading the file in process: the work file cut short never takes its place.
inline constexpr FailureRow kReading = failure_row(
    msg::kErrReading, N::input,
    {S::drop_pending, S::close_files, S::delete_work_file, S::file_unchanged, S::summary});
// The file is not what was read any more: changed, cut short, grown,
// replaced, or its work file's name taken. Nothing is swapped.
inline constexpr FailureRow kChanged = failure_row(
    msg::kErrChanged, N::input,
    {S::drop_pending, S::close_files, S::delete_work_file, S::file_unchanged, S::summary}, false);

// Memory the system refused at a file's turn, whatever it was for: the file
// is given up as where its reading fails, and nothing of it is swapped in.
inline constexpr FailureRow kNoMemoryAtFile = kReading;
// Memory refused between files (the walk, its listings and rules, the
// patterns): the directory's line, for the directory the failure names,
// then the summary.
inline constexpr FailureRow kNoMemory = failure_row(msg::kErrReadDirectory, N::shown, {S::summary});

// The writes of the copy, by what the failed write carried.
// Held bytes of a partial match that failed, or a replacement.
inline constexpr FailureRow kWriteHeldOrReplacement =
    failure_row(msg::kErrWriteHeldOrReplacement, N::none,
                {S::close_files, S::delete_work_file, S::disk_full, S::file_unchanged, S::summary});
// The byte right after held bytes.
inline constexpr FailureRow kWriteFirstByteBehindHeld =
    failure_row(msg::kErrWriteFirstByteBehindHeld, N::none,
                {S::close_files, S::delete_work_file, S::disk_full, S::summary});
// Bytes outside any partial match, the leading bytes copied at the first
// occurrence included.
inline constexpr FailureRow kWriteUnheld =
    failure_row(msg::kErrWriteUnheld, N::none,
                {S::close_files, S::delete_work_file, S::file_unchanged, S::disk_full, S::summary});
// Held bytes at the end of the input.
inline constexpr FailureRow kWriteHeldAtEnd =
    failure_row(msg::kErrWriteHeldAtEnd, N::none,
                {S::close_files, S::delete_work_file, S::disk_full, S::summary});

// Writing out or closing the streams: this line alone, no summary.
inline constexpr FailureRow kCloseFiles = failure_row(msg::kErrCloseFiles, N::none, {});
// The same at the commit, where the work file is complete or cut short by a
// full disk: it holds nothing the user needs and would hold the disk's last
// space, so it goes.
inline constexpr FailureRow kCommitCloseFiles =
    failure_row(msg::kErrCloseFiles, N::none, {S::delete_work_file});

// The swap.
inline constexpr FailureRow kRenameToBackup = failure_row(
    msg::kErrRenameToBackup, N::backup, {S::delete_work_file, S::file_unchanged, S::summary});
inline constexpr FailureRow kRestore =
    failure_row(msg::kErrRestore, N::input, {S::delete_work_file, S::summary});
inline constexpr FailureRow kDeleteBackup =
    failure_row(msg::kErrDeleteBackup, N::backup, {S::summary});

}  // namespace zt::rows
