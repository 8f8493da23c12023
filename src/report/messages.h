// Every text the command prints during a run, exactly as printed. The
// formats use %s, %d, %lu and %c only (see console.h).
#pragma once

#include <string_view>

namespace zt::report::msg {

inline constexpr std::string_view kProcessingPattern = "\nProcessing file pattern < %s >.";
inline constexpr std::string_view kNoMatchingFiles =
    "\nNo matching file(s) found for file pattern < %s >.\n\n";
inline constexpr std::string_view kHeaderReplacing =
    "\nReplacing << %s >> with << %s >> in << %s >>";
inline constexpr std::string_view kHeaderDeleting = "\nDeleting << %s >> in << %s >>";
inline constexpr std::string_view kCountLine = " %lu %s";
inline constexpr std::string_view kErrWriteHeldOrReplacement =
    "\n\nERROR: << %s >> in 'put_a_string' routine.\n";
inline constexpr std::string_view kErrWriteFirstByteBehindHeld =
    "\n\nERROR: << %s >> on 'putc' function after 'hold string' output in main\n                                                                                             n";
inline constexpr std::string_view kErrWriteUnheld =
    "\n\nERROR: << %s >> on regular 'putc' function in main\n";
inline constexpr std::string_view kErrWriteHeldAtEnd =
    "\n\nERROR: << %s >> on 'putc' function \"ungotten\" character\n\n";
inline constexpr std::string_view kErrReading = "\n\nERROR: << %s >> while reading %s.\n\n";
inline constexpr std::string_view kErrOpenInput =
    "\n\nERROR: << %s >> while getting file handle for %s.\n\n";
inline constexpr std::string_view kErrBindInput =
    "\n\nERROR: << %s >> while linking handle to stream for %s.\n\n";
inline constexpr std::string_view kErrOpenWork =
    "\n\nERROR: << %s >> while getting file handle for work file %s.\nAborting!\n";
inline constexpr std::string_view kErrBindWork =
    "\n\nERROR: << %s >> while linking handle to stream for work file %s.\nAborting!\n";
inline constexpr std::string_view kErrRenameToBackup =
    "\n\nERROR: << %s >> renaming the original file to the backup temp name: %s.\n\n";
inline constexpr std::string_view kErrRenameWork =
    "\n\nERROR: << %s >> while re-naming work file: %s to original file name: %s.\n\n                                                                                             ";
inline constexpr std::string_view kErrRestore =
    "\n\nERROR: << %s >> restoring saved original file: %s.\n\n";
inline constexpr std::string_view kErrDeleteBackup =
    "\n\nERROR: << %s >> deleting original backup file: %s.\n\n";
inline constexpr std::string_view kErrDeleteWork =
    "\n\nERROR: << %s >> deleting work file: %s.\n\n";
inline constexpr std::string_view kErrCloseFiles =
    "\n\nERROR: << %s >> closing all open streams in 'close_files()'.\n\nAborting\n";
inline constexpr std::string_view kErrChanged =
    "\n\nERROR: %s was changed by another program while in process.\n\n";
inline constexpr std::string_view kErrReadDirectory =
    "\n\nERROR: << %s >> while reading the directory %s.\n\n";
// The directory is shown as "." when the pattern was typed without one.
inline constexpr std::string_view kErrSyncDirectory =
    "\n\nERROR: << %s >> while making the changes in %s durable.\n\n";
inline constexpr std::string_view kFileUnchanged = "\nFILE: %s was in process but un-modified.\n\n";
// A fixed guess: the rows for failed writes print it whatever the error number was.
inline constexpr std::string_view kDiskFull = "\n(Probably out of disk space.)\n";
inline constexpr std::string_view kSummaryDeleted =
    "\n\n<< %s >> deleted in << %d >> files\n     for file pattern < %s >.\n";
inline constexpr std::string_view kSummaryOnePattern =
    "\n\n<< %s >> replaced with << %s >> in << %d >> files\n     for file pattern < %s >.\n";
// Names no pattern, because the count has run on over all the patterns of the run.
inline constexpr std::string_view kSummaryTotal =
    "\n\n<< %s >> replaced with << %s >> in << %d >> files.\n";
inline constexpr std::string_view kTerminatedByUser = "\nProgram terminated by user.\n";
// Each doubled backslash prints as one; a single one would make the compiler turn \x5e into a
// character.
inline constexpr std::string_view kBadHex =
    "\n\nBAD HEX VALUE ENTERED -->  %c%c\n\nSyntax example: ZT \\x5e A MYFILE.TXT\n\n This changes hex 5E to an ASCII 'A' in the file MYFILE.TXT.\n You may mix ASCII characters with hex values but be sure to\n use the \\x## syntax where ## is the hex number.";
// The 256 is written out here, so it has to change together with kStringMax.
inline constexpr std::string_view kTooLong =
    "\n\nSTRING TOO LONG ENTERED -->  %s\n\n A string may hold at most 256 bytes once its \\x## escapes are decoded.";

// --- zt-preview: the diff alone on standard output; its counts, the line
// at which zt would stop, the usage line and the diagnostics on standard
// error.
inline constexpr std::string_view kPreviewUsage =
    "usage: zt-preview OLD NEW PATTERN...  (what zt OLD NEW PATTERN... would change, as a "
    "unified diff)\n";
// `zt-preview --help`, on standard output after the usage line.
inline constexpr std::string_view kPreviewHelp =
    "\n"
    "The strings and patterns are those of zt: \\x## escapes, a NEW that is the one\n"
    "byte Ctrl-D deletes, and * ? ** in the patterns. Nothing is changed.\n"
    "\n"
    "The diff goes to standard output, coloured when that is a terminal. Standard\n"
    "error gets a count of files and occurrences for each pattern that finds files,\n"
    "the total, and, where zt would end its run at a file, the line zt would print\n"
    "there; nothing of that file or after it is shown.\n"
    "\n"
    "Exit status: 0 something would change, 1 nothing would, 2 an error or a file\n"
    "at which zt would stop. See zt-preview(1).\n";
// The name lines and the note after a last line without a line end; their
// line ends (and a tab after a name with a blank) are added where they are
// printed.
inline constexpr std::string_view kPreviewOldName = "--- %s";
inline constexpr std::string_view kPreviewNewName = "+++ %s";
inline constexpr std::string_view kPreviewNoNewline = "\\ No newline at end of file";
inline constexpr std::string_view kPreviewPattern = "Pattern < %s >: %lu %s, %lu %s";
inline constexpr std::string_view kPreviewShownBefore =
    "; %lu %s shown before (zt would search its changed content again)";
inline constexpr std::string_view kPreviewTotal = "Total: %lu %s, %lu %s\n";
inline constexpr std::string_view kPreviewNoMatch = "Pattern < %s >: no matching file(s)\n";
// After zt's own error line for the file at which zt would end its run.
inline constexpr std::string_view kPreviewStop = "zt-preview: zt would stop at %s\n";
// What stands for the name of a work or backup file in zt's line: the real
// one holds zt's process id.
inline constexpr std::string_view kPreviewWorkName = "_PID.XYZ";
inline constexpr std::string_view kPreviewCannotRead = "zt-preview: cannot read %s: %s\n";
inline constexpr std::string_view kPreviewCannotReadDirectory =
    "zt-preview: cannot read the directory %s: %s\n";
inline constexpr std::string_view kPreviewChanged =
    "zt-preview: %s changed while it was read; its diff is not complete\n";
inline constexpr std::string_view kPreviewCannotShow =
    "zt-preview: cannot write the diff to standard output: %s\n";

}  // namespace zt::report::msg
