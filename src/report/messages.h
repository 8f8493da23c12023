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
inline constexpr std::string_view kErrPutAString =
    "\n\nERROR: << %s >> in 'put_a_string' routine.\n";
inline constexpr std::string_view kErrPutcAfterHold =
    "\n\nERROR: << %s >> on 'putc' function after 'hold string' output in main\n                                                                                             n";
inline constexpr std::string_view kErrRegularPutc =
    "\n\nERROR: << %s >> on regular 'putc' function in main\n";
inline constexpr std::string_view kErrUngotten =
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
inline constexpr std::string_view kErrSyncDirectory =
    "\n\nERROR: << %s >> while making the changes in %s durable.\n\n";
inline constexpr std::string_view kFileUnchanged = "\nFILE: %s was in process but un-modified.\n\n";
inline constexpr std::string_view kDiskFull = "\n(Probably out of disk space.)\n";
inline constexpr std::string_view kSummaryDeleted =
    "\n\n<< %s >> deleted in << %d >> files\n     for file pattern < %s >.\n";
inline constexpr std::string_view kSummaryOnePattern =
    "\n\n<< %s >> replaced with << %s >> in << %d >> files\n     for file pattern < %s >.\n";
inline constexpr std::string_view kSummaryTotal =
    "\n\n<< %s >> replaced with << %s >> in << %d >> files.\n";
inline constexpr std::string_view kTerminatedByUser = "\nProgram terminated by user.\n";
inline constexpr std::string_view kBadHex =
    "\n\nBAD HEX VALUE ENTERED -->  %c%c\n\nSyntax example: ZT \\x5e A MYFILE.TXT\n\n This changes hex 5E to an ASCII 'A' in the file MYFILE.TXT.\n You may mix ASCII characters with hex values but be sure to\n use the \\x## syntax where ## is the hex number.";
inline constexpr std::string_view kTooLong =
    "\n\nSTRING TOO LONG ENTERED -->  %s\n\n A string may hold at most 256 bytes once its \\x## escapes are decoded.";

// --- zt-preview: the diff and its pattern lines on standard output, the
// usage line and the diagnostics on standard error.
inline constexpr std::string_view kPreviewUsage =
    "usage: zt-preview OLD NEW PATTERN...  (what zt OLD NEW PATTERN... would change, as a "
    "unified diff)\n";
inline constexpr std::string_view kPreviewOldName = "--- %s\n";
inline constexpr std::string_view kPreviewNewName = "+++ %s\n";
inline constexpr std::string_view kPreviewNoNewline = "\\ No newline at end of file\n";
inline constexpr std::string_view kPreviewBinary = "Binary file %s: %lu %s\n";
inline constexpr std::string_view kPreviewPattern = "Pattern < %s >: %lu %s, %lu %s";
inline constexpr std::string_view kPreviewShownBefore =
    "; %lu %s shown before (zt would search its changed content again)";
inline constexpr std::string_view kPreviewNoMatch = "Pattern < %s >: no matching file(s)\n";
inline constexpr std::string_view kPreviewCannotOpen = "zt-preview: cannot open %s: %s\n";
inline constexpr std::string_view kPreviewNotWritable = "zt-preview: zt may not write %s: %s\n";
inline constexpr std::string_view kPreviewCannotRead = "zt-preview: cannot read %s: %s\n";
inline constexpr std::string_view kPreviewCannotReadDirectory =
    "zt-preview: cannot read the directory %s: %s\n";
inline constexpr std::string_view kPreviewChanged =
    "zt-preview: %s changed while it was read; its diff is not complete\n";
inline constexpr std::string_view kPreviewCannotShow =
    "zt-preview: cannot write the diff to standard output: %s\n";

}  // namespace zt::report::msg
