// The built command on scratch directories: its standard output byte for
// byte, every file's bytes afterwards, and its exit status, for the forms of
// the pattern, file and summary lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using line::deleted;
using line::deleting;
using line::no_match;
using line::pattern;
using line::replacing;
using line::summary;
using line::total;

using Files = std::map<std::string, std::string>;

// One run of the command. Both maps are keyed by file name, so comparing them does not depend on
// the order in which files are written or listed.
struct Case {
  const char* what;
  Files before;
  // The command line after the program name: search string, replacement, then one or more
  // patterns.
  std::vector<std::string> args;
  // The whole of standard output, compared as one string, so the order of the lines counts as much
  // as their text.
  std::string out;
  Files after;  // every file in the directory afterwards, nothing else
};

// A single byte. It asks for deletion only when it is the entire replacement argument; the cases
// below also pin down that the four typed characters \x04, or two such bytes, are ordinary
// replacements.
const std::string kCtrlD = "\x04";

// Pattern and summary lines show the pattern in upper case, while the line for a changed file
// shows the name as it is on disk. A summary counts changed files, not occurrences: with 3, 0 and
// 2 occurrences in three files it says 2. Replacing with several patterns gives one total, and
// only if the last pattern matched a file; deleting gives a summary after each pattern.
std::vector<Case> cases() {
  return {
      {"one occurrence in one file",
       {{"a.txt", "hello world\n"}},
       {"hello", "bye", "a.txt"},
       pattern("A.TXT") + replacing("hello", "bye", "a.txt", 1) +
           summary("hello", "bye", 1, "A.TXT"),
       {{"a.txt", "bye world\n"}}},
      {"three files, two changed, counts per file",
       {{"a.txt", "x.x.x"}, {"b.txt", "none"}, {"c.txt", "xx"}},
       {"x", "YY", "*.txt"},
       pattern("*.TXT") + replacing("x", "YY", "a.txt", 3) + replacing("x", "YY", "c.txt", 2) +
           summary("x", "YY", 2, "*.TXT"),
       {{"a.txt", "YY.YY.YY"}, {"b.txt", "none"}, {"c.txt", "YYYY"}}},
      {"no file holds the string: the summary says 0",
       {{"a.txt", "abc"}, {"b.txt", ""}},
       {"zzz", "y", "*.txt"},
       pattern("*.TXT") + summary("zzz", "y", 0, "*.TXT"),
       {{"a.txt", "abc"}, {"b.txt", ""}}},
      {"no matching file: message only",
       {{"a.txt", "x"}},
       {"x", "y", "*.xyz"},
       no_match("*.XYZ"),
       {{"a.txt", "x"}}},
      {"several patterns: one total after the last only",
       {{"a.one", "x"}, {"b.one", "-"}, {"c.two", "xx"}, {"d.thr", "x"}},
       {"x", "y", "*.one", "*.two", "*.thr"},
       pattern("*.ONE") + replacing("x", "y", "a.one", 1) + pattern("*.TWO") +
           replacing("x", "y", "c.two", 2) + pattern("*.THR") + replacing("x", "y", "d.thr", 1) +
           total("x", "y", 3),
       {{"a.one", "y"}, {"b.one", "-"}, {"c.two", "yy"}, {"d.thr", "y"}}},
      {"several patterns, a middle one without matches: the total still comes",
       {{"a.one", "x"}, {"c.thr", "x"}},
       {"x", "y", "*.one", "*.two", "*.thr"},
       pattern("*.ONE") + replacing("x", "y", "a.one", 1) + no_match("*.TWO") + pattern("*.THR") +
           replacing("x", "y", "c.thr", 1) + total("x", "y", 2),
       {{"a.one", "y"}, {"c.thr", "y"}}},
      {"several patterns, the last without matches: no summary at all",
       {{"a.one", "x"}},
       {"x", "y", "*.one", "*.two"},
       pattern("*.ONE") + replacing("x", "y", "a.one", 1) + no_match("*.TWO"),
       {{"a.one", "y"}}},
      {"deleting with Ctrl-D: one summary per pattern, each with its own count",
       {{"a.one", "xabyab"}, {"b.one", "ab"}, {"c.two", "aab"}, {"d.two", "no"}},
       {"ab", kCtrlD, "*.one", "*.two"},
       pattern("*.ONE") + deleting("ab", "a.one", 2) + deleting("ab", "b.one", 1) +
           deleted("ab", 2, "*.ONE") + pattern("*.TWO") + deleting("ab", "c.two", 1) +
           deleted("ab", 1, "*.TWO"),
       {{"a.one", "xy"}, {"b.one", ""}, {"c.two", "a"}, {"d.two", "no"}}},
      {"deleting with one pattern",
       {{"a.txt", "xaby"}},
       {"ab", kCtrlD, "a.txt"},
       pattern("A.TXT") + deleting("ab", "a.txt", 1) + deleted("ab", 1, "A.TXT"),
       {{"a.txt", "xy"}}},
      {"\\x04 typed as four characters replaces by the byte 0x04",
       {{"a.txt", "xaby"}},
       {"ab", "\\x04", "a.txt"},
       pattern("A.TXT") + replacing("ab", "\\x04", "a.txt", 1) + summary("ab", "\\x04", 1, "A.TXT"),
       {{"a.txt", "x\x04y"}}},
      {"two Ctrl-D bytes are a replacement, not a deletion",
       {{"a.txt", "xaby"}},
       {"ab", "\x04\x04", "a.txt"},
       pattern("A.TXT") + replacing("ab", "\x04\x04", "a.txt", 1) +
           summary("ab", "\x04\x04", 1, "A.TXT"),
       {{"a.txt", "x\x04\x04y"}}},
      {"strings shown as typed, escapes undecoded",
       {{"a.txt", "AB\tAB"}},
       {"\\x41\\x42", "\\x09\\\\", "a.txt"},
       pattern("A.TXT") + replacing("\\x41\\x42", "\\x09\\\\", "a.txt", 2) +
           summary("\\x41\\x42", "\\x09\\\\", 1, "A.TXT"),
       {{"a.txt", "\t\\\t\t\\"}}},
      {"an empty replacement removes, in the replacing form",
       {{"a.txt", "a-b-c"}},
       {"-", "", "a.txt"},
       pattern("A.TXT") + replacing("-", "", "a.txt", 2) + summary("-", "", 1, "A.TXT"),
       {{"a.txt", "abc"}}},
      {"an empty search string matches nothing",
       {{"a.txt", std::string("a\0b", 3)}},
       {"", "y", "a.txt"},
       pattern("A.TXT") + summary("", "y", 0, "A.TXT"),
       {{"a.txt", std::string("a\0b", 3)}}},
      {"blanks in the strings",
       {{"a.txt", "say two words now"}},
       {"two words", "one", "a.txt"},
       pattern("A.TXT") + replacing("two words", "one", "a.txt", 1) +
           summary("two words", "one", 1, "A.TXT"),
       {{"a.txt", "say one now"}}},
      {"line ends and 0x1A pass through as they are",
       {{"a.txt", "a\r\nb\x1a\nc\r"}},
       {"\\x0A", "\\x0D\\x0A", "a.txt"},
       pattern("A.TXT") + replacing("\\x0A", "\\x0D\\x0A", "a.txt", 2) +
           summary("\\x0A", "\\x0D\\x0A", 1, "A.TXT"),
       {{"a.txt", "a\r\r\nb\x1a\r\nc\r"}}},
      {"'aab' in 'aaab' is found; replacements are never searched again",
       {{"a.txt", "aaab"}, {"b.txt", "aa"}},
       {"aab", "aabaab", "a.txt", "b.txt"},
       pattern("A.TXT") + replacing("aab", "aabaab", "a.txt", 1) + pattern("B.TXT") +
           total("aab", "aabaab", 1),
       {{"a.txt", "aaabaab"}, {"b.txt", "aa"}}},
      {"a match at the last byte, and a partial one at the end",
       {{"a.txt", "xxab"}, {"b.txt", "xxa"}},
       {"ab", "Q", "*.txt"},
       pattern("*.TXT") + replacing("ab", "Q", "a.txt", 1) + summary("ab", "Q", 1, "*.TXT"),
       {{"a.txt", "xxQ"}, {"b.txt", "xxa"}}},
      {"a file ending in the start of the string and the next beginning with its rest",
       {{"a.txt", "xxa"}, {"b.txt", "bxx"}},
       {"ab", "Q", "*.txt"},
       pattern("*.TXT") + summary("ab", "Q", 0, "*.TXT"),
       {{"a.txt", "xxa"}, {"b.txt", "bxx"}}},
  };
}

// Each case gets a directory of its own, so no file of one can match a pattern of the next. Status
// 0 is expected throughout, also where nothing matched or nothing was replaced.
TEST(ReplaceProcess, OutputFilesAndStatus) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, bytes] : c.before) write_file(dir / name, bytes);
    auto r = run_zt(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // Messages such as the one for a pattern without files belong on standard output, so standard
    // error stays empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    Files after;
    // The map is filled from the directory listing rather than from the expected names, so a work
    // or backup file left behind appears as an extra key and fails the comparison.
    for (const auto& name : list_dir(dir.path())) after[name] = read_file(dir / name);
    EXPECT_EQ(after, c.after);
  }
}

// The file that fails stands between two others, which shows both sides of the failure: the work
// done before it and the work never begun after it.
TEST(ReplaceProcess, StatusIsOneAfterAnErrorLine) {
  // An immutable file cannot be written even by root: its open fails, the
  // run ends there, and what was changed before it stays changed.
  TempDir dir;
  // All three files hold the search string, so an unchanged c.txt means that the run never got to
  // it, not that it had nothing to replace.
  write_file(dir / "a.txt", "x");
  write_file(dir / "b.txt", "x");
  write_file(dir / "c.txt", "x");
  auto chattr = [&](const char* flag) {
    return run_process({"/usr/bin/chattr", flag, dir / "b.txt"}).status == 0;
  };
  // Setting the flag needs privilege and a file system that supports it; without either, the open
  // would not fail and the test would prove nothing.
  if (!chattr("+i")) GTEST_SKIP() << "chattr +i is not possible here";
  auto r = run_zt({"x", "y", "*.txt"}, dir.path());
  // The flag comes off before the checks, whatever they find, because an immutable file cannot be
  // deleted.
  ASSERT_TRUE(chattr("-i"));
  EXPECT_EQ(r.status, 1);
  // The summary still follows the error line and counts the one file changed before it.
  EXPECT_EQ(r.out, pattern("*.TXT") + replacing("x", "y", "a.txt", 1) +
                       line::err_open("Permission denied", "b.txt") +
                       summary("x", "y", 1, "*.TXT"));
  EXPECT_EQ(read_file(dir / "a.txt"), "y");
  EXPECT_EQ(read_file(dir / "b.txt"), "x");
  EXPECT_EQ(read_file(dir / "c.txt"), "x");
  // The failed file leaves no work or backup file next to the originals.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

}  // namespace
}  // namespace zt::test
