// The texts of the usage screen, exactly as printed.
#pragma once

#include <string_view>

namespace zt::cli::text {

// show_usage fills the two places in order: the build date, then one string made of the build
// time, a newline and kAbout. kAbout ends its own last line, so the newline here leaves a blank
// line above the prompt.
inline constexpr std::string_view kBanner = "\nVARNOK v2.0 (for OS/2) - %s %s\n";
// Three publisher lines, then the about text.
inline constexpr std::string_view kAbout =
    "Published by the VARNOK project.\n"
    "Free software for POSIX systems; it comes with its source and no warranty.\n"
    "Reports and changes go to the project itself, not to any person or firm.\n"
    "\n"
    "VARNOK reads the input file(s), searches for the target\n"
    "string and replaces it with the specified string.  The strings may\n"
    "include embedded blanks if delimited by double quotes.  Hex values\n"
    "may also be used. The file specification may include DOS \"wildcard\"\n"
    "characters such as \"*\" and \"?\".  Multiple filespecs may be entered\n"
    "on the command line.\n"
    "\n"
    "VARNOK uses temporary files for a measure of safety.  AFTER\n"
    "successful completion of string replacement for a given file the\n"
    "original input file is deleted and the temporary file containing the\n"
    "string replacements is renamed to that of the original input file.\n"
    "\n"
    "A <CTRL><BREAK> key sequence discontinues processing of the current\n"
    "input file leaving it un-modified.\n"
    "\n"
    "WARNING: Exercise great caution (and basically know what you're doing)\n"
    "         when modifying binary files.  They are VERY sensitive to\n"
    "         file length and internal changes.\n";
// Has no newline, so the cursor stays on this line and kErasePrompt can return to its start.
inline constexpr std::string_view kPrompt = "                        << PRESS ANY KEY FOR USAGE >>";
// The carriage return goes back to column one and the blanks overwrite the prompt. They must reach
// at least as far as kPrompt, indent included, or its tail stays on the screen.
inline constexpr std::string_view kErasePrompt =
    "\r                                                       ";
// Each entry starts with its own newline, which also moves the first one off the erased prompt
// line; an entry that ends with one too leaves a blank line after it. The long gaps inside two
// examples carry the text past column 80, so an 80-column screen wraps it under the words after
// the label. Backslashes are doubled for the compiler: "\\\\x09" prints as \\x09.
inline constexpr std::string_view kUsageLines[] = {
    "\nUSAGE: ZT <old string> <new string> <filespec(s)>\n",
    "\nDELETING STRINGS: To delete a target string use the CTL-D key sequence as",
    "\n                  a replacement string.\n",
    "\n     Example: Delete all occurrences of the words \"file header\" in files                      MYDATA.TXT and YOURDATA.TXT\n",
    "\n                 ZT \"file header\" ^D mydata.txt yourdata.txt\n",
    "\nUSING HEX VALUES:\n",
    "\n   Example 1: Replace all the tabs in files with the extension \"TXT\" with                     3 spaces.\n",
    "\n                 ZT \\x09 \\x20\\x20\\x20 *.TXT",
    "\n                              (OR)",
    "\n                 ZT \\x09 \"   \" *.TXT\n",
    "\n   Example 2: Change all occurrences of the string \"\\x09\" to the string \"TAB\".",
    "\n                 ZT \\\\x09 TAB <filespec(s)>\n",
    "\n Notice that the double backslash allows referencing a \"\\\" string as a literal.",
};

}  // namespace zt::cli::text
