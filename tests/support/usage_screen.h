// The usage screen as it must appear, built line by line with every run of
// blanks counted out, so that a test compares the printed screen against a
// copy written here on its own rather than against the program's own texts.
#pragma once

#include <string>
#include <vector>

namespace zt::test {

inline std::string blanks(size_t n) { return std::string(n, ' '); }

// The lines of the publisher block of a printed screen: the three lines that
// follow the empty first line and the banner line.
inline std::vector<std::string> publisher_lines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (int line = 0; line < 5 && pos <= screen.size(); ++line) {
    size_t end = screen.find('\n', pos);
    if (end == std::string::npos) break;
    if (line >= 2) lines.push_back(screen.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

inline std::string expected_usage_screen(const std::string& date, const std::string& time,
                                         const std::vector<std::string>& publisher) {
  std::string s;
  // Banner, then the about text on the line after it.
  s += "\n";
  s += "VARNOK v2.0 (for OS/2) - ";
  s += date;
  s += ' ';
  s += time;
  s += '\n';
  for (const auto& p : publisher) {
    s += p;
    s += '\n';
  }
  s += "\n";
  s += "VARNOK reads the input file(s), searches for the target\n";
  s += "string and replaces it with the specified string.  The strings may\n";
  s += "include embedded blanks if delimited by double quotes.  Hex values\n";
  s += "may also be used. The file specification may include DOS \"wildcard\"\n";
  s += "characters such as \"*\" and \"?\".  Multiple filespecs may be entered\n";
  s += "on the command line.\n";
  s += "\n";
  s += "VARNOK uses temporary files for a measure of safety.  AFTER\n";
  s += "successful completion of string replacement for a given file the\n";
  s += "original input file is deleted and the temporary file containing the\n";
  s += "string replacements is renamed to that of the original input file.\n";
  s += "\n";
  s += "A <CTRL><BREAK> key sequence discontinues processing of the current\n";
  s += "input file leaving it un-modified.\n";
  s += "\n";
  s += "WARNING: Exercise great caution (and basically know what you're doing)\n";
  s += blanks(9);
  s += "when modifying binary files.  They are VERY sensitive to\n";
  s += blanks(9);
  s += "file length and internal changes.\n";
  s += "\n";
  // The prompt, without a line end, then overwritten in place.
  s += blanks(24);
  s += "<< PRESS ANY KEY FOR USAGE >>";
  s += '\r';
  s += blanks(55);
  // The usage lines, each given as its leading blanks and its text.
  auto usage = [&s](size_t indent, const std::string& text) {
    s += '\n';
    s.append(indent, ' ');
    s += text;
  };
  usage(0, "USAGE: ZT <old string> <new string> <filespec(s)>\n");
  usage(0, "DELETING STRINGS: To delete a target string use the CTL-D key sequence as");
  usage(18, "a replacement string.\n");
  usage(5, std::string("Example: Delete all occurrences of the words \"file header\" in files") +
               blanks(22) + "MYDATA.TXT and YOURDATA.TXT\n");
  usage(17, "ZT \"file header\" ^D mydata.txt yourdata.txt\n");
  usage(0, "USING HEX VALUES:\n");
  usage(3, std::string("Example 1: Replace all the tabs in files with the extension \"TXT\" with") +
               blanks(21) + "3 spaces.\n");
  usage(17, "ZT \\x09 \\x20\\x20\\x20 *.TXT");
  usage(30, "(OR)");
  usage(17, std::string("ZT \\x09 \"") + blanks(3) + "\" *.TXT\n");
  usage(3, "Example 2: Change all occurrences of the string \"\\x09\" to the string \"TAB\".");
  usage(17, "ZT \\\\x09 TAB <filespec(s)>\n");
  usage(1, "Notice that the double backslash allows referencing a \"\\\" string as a literal.");
  return s;
}

}  // namespace zt::test
