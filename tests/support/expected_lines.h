// The lines a run prints, byte for byte, written out here once for every
// test that compares a run's output with what it must be. They are spelled
// independently of the command's own texts, so that a changed text shows as
// a failing test.
//
// Strings, patterns and names are given as they are shown: the search and
// replacement strings as typed (escapes not decoded), a pattern with its
// ASCII letters upper-cased (see upper()), a file by the path it was found
// under.
#pragma once

#include <cstdint>
#include <string>

namespace zt::test {

// A pattern as the run shows it: only the ASCII letters a-z raised.
inline std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

namespace line {

// --- the lines of an ordinary run ------------------------------------------

inline std::string pattern(const std::string& shown) {
  return "\nProcessing file pattern < " + shown + " >.";
}

// A pattern that finds no ordinary file: this line instead of the pattern line.
inline std::string no_match(const std::string& shown) {
  return "\nNo matching file(s) found for file pattern < " + shown + " >.\n\n";
}

// The header of a file, printed at its first occurrence; the count follows
// once the file is committed.
inline std::string replacing(const std::string& old_arg, const std::string& new_arg,
                             const std::string& file) {
  return "\nReplacing << " + old_arg + " >> with << " + new_arg + " >> in << " + file + " >>";
}
inline std::string deleting(const std::string& old_arg, const std::string& file) {
  return "\nDeleting << " + old_arg + " >> in << " + file + " >>";
}

// The count of a committed file: " 1 TIME", " 2 TIMES".
inline std::string count(uint64_t n) {
  std::string s(1, ' ');
  s += std::to_string(n);
  s += n > 1 ? " TIMES" : " TIME";
  return s;
}

// A changed file: its header and its count.
inline std::string replacing(const std::string& old_arg, const std::string& new_arg,
                             const std::string& file, uint64_t n) {
  return replacing(old_arg, new_arg, file) + count(n);
}
inline std::string deleting(const std::string& old_arg, const std::string& file, uint64_t n) {
  return deleting(old_arg, file) + count(n);
}

// The summary of a run with one pattern.
inline std::string summary(const std::string& old_arg, const std::string& new_arg, long files,
                           const std::string& shown) {
  return "\n\n<< " + old_arg + " >> replaced with << " + new_arg + " >> in << " +
         std::to_string(files) + " >> files\n     for file pattern < " + shown + " >.\n";
}

// The one summary of a run with several patterns, after the last.
inline std::string total(const std::string& old_arg, const std::string& new_arg, long files) {
  return "\n\n<< " + old_arg + " >> replaced with << " + new_arg + " >> in << " +
         std::to_string(files) + " >> files.\n";
}

// The summary of each pattern of a deleting run.
inline std::string deleted(const std::string& old_arg, long files, const std::string& shown) {
  return "\n\n<< " + old_arg + " >> deleted in << " + std::to_string(files) +
         " >> files\n     for file pattern < " + shown + " >.\n";
}

// --- the lines that close a failure or an interrupt ------------------------

// The file in process was left as it was.
inline std::string unchanged(const std::string& file) {
  return "\nFILE: " + file + " was in process but un-modified.\n\n";
}

// After a failed write of the work file.
inline const std::string kDiskFull = "\n(Probably out of disk space.)\n";

// The interrupt key was acted on.
inline const std::string kTerminated = "\nProgram terminated by user.\n";

// The 93 blanks that follow the rename and the "hold string" error lines.
inline const std::string kBlanks93(93, ' ');

// --- the error lines: `text` is the error's text ----------------------------

// Any error line: its text and what follows it.
inline std::string error(const std::string& text, const std::string& rest) {
  return "\n\nERROR: << " + text + " >> " + rest;
}

// Opening the file in process (or its write check).
inline std::string err_open(const std::string& text, const std::string& file) {
  return error(text, "while getting file handle for " + file + ".\n\n");
}
// Binding the open file in process.
inline std::string err_bind(const std::string& text, const std::string& file) {
  return error(text, "while linking handle to stream for " + file + ".\n\n");
}
inline std::string err_read(const std::string& text, const std::string& file) {
  return error(text, "while reading " + file + ".\n\n");
}
inline std::string err_open_work(const std::string& text, const std::string& work) {
  return error(text, "while getting file handle for work file " + work + ".\nAborting!\n");
}
inline std::string err_bind_work(const std::string& text, const std::string& work) {
  return error(text, "while linking handle to stream for work file " + work + ".\nAborting!\n");
}

// The write-outs of the copy, by the append that met the failure: a
// replacement, the byte behind held bytes, plain bytes, held bytes at the end.
inline std::string err_put_a_string(const std::string& text) {
  return error(text, "in 'put_a_string' routine.\n");
}
inline std::string err_putc_after_hold(const std::string& text) {
  return error(text, "on 'putc' function after 'hold string' output in main\n" + kBlanks93 + "n");
}
inline std::string err_regular_putc(const std::string& text) {
  return error(text, "on regular 'putc' function in main\n");
}
inline std::string err_ungotten(const std::string& text) {
  return error(text, "on 'putc' function \"ungotten\" character\n\n");
}

// The final write-out, sync or close of the streams; the run ends at once.
inline std::string err_close(const std::string& text) {
  return error(text, "closing all open streams in 'close_files()'.\n\nAborting\n");
}

// The steps of the swap and their clean-up.
inline std::string err_backup(const std::string& text, const std::string& backup) {
  return error(text, "renaming the original file to the backup temp name: " + backup + ".\n\n");
}
inline std::string err_rename_work(const std::string& text, const std::string& work,
                                   const std::string& file) {
  return error(text, "while re-naming work file: " + work + " to original file name: " + file +
                         ".\n\n" + kBlanks93);
}
inline std::string err_restore(const std::string& text, const std::string& file) {
  return error(text, "restoring saved original file: " + file + ".\n\n");
}
inline std::string err_delete_backup(const std::string& text, const std::string& backup) {
  return error(text, "deleting original backup file: " + backup + ".\n\n");
}
inline std::string err_delete_work(const std::string& text, const std::string& work) {
  return error(text, "deleting work file: " + work + ".\n\n");
}

// The file's name no longer names the file that was read, as it was when it
// was opened: nothing is swapped, and the run ends.
inline std::string changed_by_another(const std::string& file) {
  return "\n\nERROR: " + file + " was changed by another program while in process.\n\n";
}

// A directory of a pattern that exists but cannot be opened or listed; `dir`
// is the directory part as typed, with its slash ("." for the current one).
inline std::string err_read_directory(const std::string& text, const std::string& dir) {
  return error(text, "while reading the directory " + dir + ".\n\n");
}

// --- the refusals of a bad search or replacement string ---------------------

// `shown`: the characters after the x, as typed (none, one or two).
inline std::string bad_hex(const std::string& shown) {
  return "\n\nBAD HEX VALUE ENTERED -->  " + shown +
         "\n\nSyntax example: ZT \\x5e A MYFILE.TXT\n\n"
         " This changes hex 5E to an ASCII 'A' in the file MYFILE.TXT.\n"
         " You may mix ASCII characters with hex values but be sure to\n"
         " use the \\x## syntax where ## is the hex number.";
}

// `which`: "<old string>" or "<new string>".
inline std::string too_long(const std::string& which) {
  return "\n\nSTRING TOO LONG ENTERED -->  " + which +
         "\n\n A string may hold at most 256 bytes once its \\x## escapes are decoded.";
}

}  // namespace line

// What zt-preview prints: the diff alone on standard output, its counts and
// the rest on standard error.
namespace preview {

// The two name lines of a file's diff, for a name that needs no quotes.
inline std::string names(const std::string& path) {
  return "--- a/" + path + "\n+++ b/" + path + "\n";
}

// After a line that has no line end, on either side.
inline const std::string kNoNewline = "\\ No newline at end of file\n";

inline std::string binary(const std::string& path, uint64_t occurrences) {
  return "Binary file " + path + ": " + std::to_string(occurrences) +
         (occurrences == 1 ? " occurrence\n" : " occurrences\n");
}

// The count of a pattern that found files: the files that would change and
// their occurrences, and the files already shown for an earlier pattern.
inline std::string pattern(const std::string& shown, uint64_t files, uint64_t occurrences,
                           uint64_t shown_before = 0) {
  std::string s = "Pattern < " + shown + " >: " + std::to_string(files) +
                  (files == 1 ? " file, " : " files, ") + std::to_string(occurrences) +
                  (occurrences == 1 ? " occurrence" : " occurrences");
  if (shown_before > 0)
    s += "; " + std::to_string(shown_before) + (shown_before == 1 ? " file" : " files") +
         " shown before (zt would search its changed content again)";
  return s + "\n";
}

// The last line of every run that got to its files.
inline std::string total(uint64_t files, uint64_t occurrences) {
  return "Total: " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         std::to_string(occurrences) + (occurrences == 1 ? " occurrence\n" : " occurrences\n");
}

inline std::string no_match(const std::string& shown) {
  return "Pattern < " + shown + " >: no matching file(s)\n";
}

// After zt's own error line for the file at which zt would end its run.
inline std::string stop(const std::string& path) {
  return "zt-preview: zt would stop at " + path + "\n";
}

// What stands in zt's line for a work or backup file's name.
inline const std::string kWorkName = "_PID.XYZ";

inline const std::string kUsage =
    "usage: zt-preview OLD NEW PATTERN...  (what zt OLD NEW PATTERN... would change, as a "
    "unified diff)\n";

// The diagnostics; `text` is the error's text.
inline std::string cannot_read(const std::string& path, const std::string& text) {
  return "zt-preview: cannot read " + path + ": " + text + "\n";
}
inline std::string changed(const std::string& path) {
  return "zt-preview: " + path + " changed while it was read; its diff is not complete\n";
}
inline std::string cannot_show(const std::string& text) {
  return "zt-preview: cannot write the diff to standard output: " + text + "\n";
}

}  // namespace preview
}  // namespace zt::test
