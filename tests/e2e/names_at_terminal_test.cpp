// File names are bytes that anyone who may create a file chooses: a name
// with an escape sequence would retitle or repaint the user's terminal, and
// one with a line end would print a line that looks like the command's own.
// At a terminal every control byte of a name (and of a pattern) shows as
// '?'; into a pipe or a file the names go as they are stored, for programs
// that read them. zt-preview quotes such a name in its diff headers as git
// does, so that patch still finds the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// Each file holds the string once.
const std::string kContent = "xx a yy\n";

struct Name {
  std::string stored;  // as the directory holds it
  std::string shown;   // as a terminal shows it
};

// In byte order: a name of bytes above 0x7F (not control bytes, shown as
// they are), one with DEL, the terminal-title sequence, a forged error line.
const std::vector<Name> kNames = {
    {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    {"del\x7f.txt", "del?.txt"},
    {"t\x1b]0;TITLE\x07.txt", "t?]0;TITLE?.txt"},
    {"x\nERROR: forged.txt", "x?ERROR: forged.txt"},
};

// What `zt a b PATTERN` prints for files that each change once: `files` and
// `pattern` as the run prints them.
std::string run_output(const std::vector<std::string>& files, const std::string& pattern) {
  std::string s = line::pattern(pattern);
  for (const auto& f : files) s += line::replacing("a", "b", f, 1);
  return s + line::summary("a", "b", static_cast<long>(files.size()), pattern);
}

class NamesAtTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& n : kNames) write_file(dir / n.stored, kContent);
  }
  // Every name as stored, or as shown at a terminal.
  static std::vector<std::string> stored() {
    std::vector<std::string> v;
    v.reserve(kNames.size());
    for (const auto& n : kNames) v.push_back(n.stored);
    return v;
  }
  static std::vector<std::string> shown() {
    std::vector<std::string> v;
    v.reserve(kNames.size());
    for (const auto& n : kNames) v.push_back(n.shown);
    return v;
  }
  void expect_all_changed() {
    for (const auto& n : kNames) EXPECT_EQ(read_file(dir / n.stored), "xx b yy\n") << n.shown;
    EXPECT_EQ(list_dir(dir.path()), stored());
  }
  TempDir dir;
};

TEST_F(NamesAtTerminal, ControlBytesOfNamesShowAsQuestionMarks) {
  PtyProcess zt({"a", "b", "*.txt"}, {dir.path(), true, ""});
  PtyEnd end = zt.wait();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(zt.output(), run_output(shown(), "*.TXT"));
  EXPECT_EQ(zt.output().find('\x1b'), std::string::npos) << "an escape reached the terminal";
  EXPECT_EQ(zt.output().find("\nERROR"), std::string::npos) << "a forged line reached it";
  expect_all_changed();
}

TEST_F(NamesAtTerminal, APatternWithControlBytesShowsThemAsQuestionMarks) {
  struct Case {
    std::string pattern;  // as typed
    std::string output;   // at the terminal
  };
  const Case cases[] = {
      // The name itself as the pattern: upper-cased, control bytes as '?'.
      {"x\nERROR: forged.txt", run_output({"x?ERROR: forged.txt"}, "X?ERROR: FORGED.TXT")},
      {"t\x1b]0;TITLE\x07.txt", run_output({"t?]0;TITLE?.txt"}, "T?]0;TITLE?.TXT")},
      // A pattern that finds nothing is printed the same way.
      {"none\x1b[2J*", line::no_match("NONE?[2J*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    PtyProcess zt({"a", "b", c.pattern}, {dir.path(), true, ""});
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(zt.output(), c.output);
  }
}

TEST_F(NamesAtTerminal, IntoAPipeOrAFileNamesAreAsStored) {
  struct Case {
    const char* what;
    bool at_terminal;  // the run has a controlling terminal, but its output goes elsewhere
    bool to_pipe;
  };
  const Case cases[] = {
      {"a pipe, no terminal at all", false, true},
      {"a pipe, the terminal as standard input and error", true, true},
      {"a file, the terminal as standard input and error", true, false},
  };
  const std::string patterns[] = {"*.txt", "x\nERROR: forged.txt"};
  for (const Case& c : cases) {
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(std::string(c.what) + ", pattern " + (pattern == "*.txt" ? "*.txt" : "a name"));
      for (const auto& n : kNames) write_file(dir / n.stored, kContent);
      const std::string expected =
          pattern == "*.txt" ? run_output(stored(), "*.TXT")
                             : run_output({"x\nERROR: forged.txt"}, "X\nERROR: FORGED.TXT");
      if (!c.at_terminal) {
        ProcessResult r = run_zt({"a", "b", pattern}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        continue;
      }
      TempDir out_dir;
      PtyOptions o{dir.path(), true, c.to_pipe ? "" : out_dir / "log.txt"};
      o.stdout_pipe = c.to_pipe;
      PtyProcess zt({"a", "b", pattern}, o);
      PtyEnd end = zt.wait();
      ASSERT_TRUE(end.ended);
      EXPECT_EQ(end.status, 0);
      EXPECT_EQ(c.to_pipe ? zt.piped_output() : read_file(out_dir / "log.txt"), expected);
      EXPECT_EQ(zt.output(), "") << "nothing goes to the terminal";
    }
  }
}

// --- zt-preview ------------------------------------------------------------

// git ends the name lines of a name with a space in a tab, for patch; taken
// off here, so that the diff compares with or without it.
std::string without_tab_after_names(std::string diff) {
  for (size_t at = 0; (at = diff.find("\t\n", at)) != std::string::npos;) {
    const size_t start = diff.rfind('\n', at) == std::string::npos ? 0 : diff.rfind('\n', at) + 1;
    if (diff.compare(start, 4, "--- ") == 0 || diff.compare(start, 4, "+++ ") == 0)
      diff.erase(at, 1);
    else
      ++at;
  }
  return diff;
}

TEST(PreviewQuotedNames, NamesWithControlBytesAreQuotedAsGitDoes) {
  struct File {
    std::string stored;
    std::string header;  // the a/ name as the "---" line shows it
  };
  // In byte order.
  const std::vector<File> files = {
      {"del\x7f\t.txt", "\"a/del\\177\\t.txt\""},
      {"plain.txt", "a/plain.txt"},
      {"q\"1\x01\\.txt", "\"a/q\\\"1\\001\\\\.txt\""},
      {"t\x1b]0;TITLE\x07.txt", "\"a/t\\033]0;TITLE\\a.txt\""},
      {"v\b\v\f\r.txt", "\"a/v\\b\\v\\f\\r.txt\""},
      {"x\nERROR: forged.txt", "\"a/x\\nERROR: forged.txt\""},
  };
  TempDir dir;
  for (const auto& f : files) write_file(dir / f.stored, kContent);
  ProcessResult r = run_zt_preview({"a", "b", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, preview::pattern("*.TXT", files.size(), files.size()) +
                       preview::total(files.size(), files.size()));
  std::string expected;
  for (const auto& f : files) {
    std::string b = f.header;
    b[b[0] == '"' ? 1 : 0] = 'b';
    expected += "--- " + f.header + "\n+++ " + b + "\n@@ -1 +1 @@\n-xx a yy\n+xx b yy\n";
  }
  EXPECT_EQ(without_tab_after_names(r.out), expected);

  // patch finds every file by its quoted name, and its result is zt's.
  TempDir copy;
  for (const auto& f : files) write_file(copy / f.stored, kContent);
  TempDir diff_dir;
  write_file(diff_dir / "change.diff", r.out);
  ProcessOptions in_copy;
  in_copy.cwd = copy.path();
  const std::string patch = "/usr/bin/patch";
  ASSERT_EQ(::access(patch.c_str(), X_OK), 0) << "GNU patch is needed: apt-get install patch";
  for (bool dry_run : {true, false}) {
    std::vector<std::string> args = {patch,
                                     "-p1",
                                     "--fuzz=0",
                                     "--batch",
                                     "--no-backup-if-mismatch",
                                     "-i",
                                     diff_dir / "change.diff"};
    if (dry_run) args.emplace_back("--dry-run");
    ProcessResult p = run_process(args, in_copy);
    EXPECT_EQ(p.status, 0) << (dry_run ? "dry run: " : "") << p.out << p.err;
  }
  ProcessResult ran = run_zt({"a", "b", "*.txt"}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.out;
  ASSERT_EQ(list_dir(copy.path()), list_dir(dir.path()));
  for (const auto& f : files)
    EXPECT_EQ(read_file(copy / f.stored), read_file(dir / f.stored)) << f.header;
}

}  // namespace
}  // namespace zt::test
