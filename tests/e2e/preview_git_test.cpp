// zt-preview's diff against the tools that read diffs and against git's own
// diff of the same change: files whose names need care (a blank, a tab, a
// line end, a Latin-1 byte, UTF-8) typed with "./" and repeated '/'. Both
// `git apply` and GNU patch take the diff, each patched copy then holds
// exactly zt's bytes, and the diff is git's diff of what zt did, line for
// line; at a terminal in git's colours, byte for byte, and into a pipe, a
// file or a dumb terminal without any. A file git takes for binary gets
// git's binary patch, which `git apply` applies, in a repository or not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

const std::string kGit = "/usr/bin/git";
const std::string kPatch = "/usr/bin/patch";

struct File {
  std::string name;  // under the tree's root
  std::string content;
};

// In the order both git and the preview take them. Every line starts with a
// digit, so that git names no function in a hunk's header.
const std::vector<File> kNamed = {
    {"l\nf.c", "1\n2 old\n3\n"},
    {"lat\xe9.c", "1 old\n"},
    {"plain.c", "1\n2\n3\n4\n5 old\n6\n7\n8\n9\n10\n11\n12 old\n"},
    {"sp ace.c", "1 old old\n2\n"},
    {"t\tab.c", "1\n2\n3 old"},
    {"utf8\xc3\xa9.c", "1\n2 old\n"},
    {"zz dir/x y.c", "1 old\n"},
};
const std::vector<std::string> kArgs = {"old", "new", "./*.c", ".//zz dir//*.c"};

void write_tree(const std::string& root, const std::vector<File>& files) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
  for (const File& f : files) {
    const size_t slash = f.name.rfind('/');
    if (slash != std::string::npos) ::mkdir((root + "/" + f.name.substr(0, slash)).c_str(), 0755);
    write_file(root + "/" + f.name, f.content);
  }
}

// Every file of the tree the same in both, and nothing else in either.
void expect_same_tree(const std::string& got, const std::string& want,
                      const std::vector<File>& files, const std::string& what) {
  EXPECT_EQ(list_dir(got), list_dir(want)) << what;
  for (const File& f : files)
    EXPECT_EQ(read_file(got + "/" + f.name), read_file(want + "/" + f.name))
        << what << ": " << f.name;
}

// git as these tests run it: none of the machine's or the user's settings,
// and no repository above `ceiling`.
ProcessResult git(std::vector<std::string> args, const std::string& cwd,
                  const std::string& ceiling) {
  args.insert(args.begin(), {kGit, "-c", "user.name=zt", "-c", "user.email=zt@example.org", "-c",
                             "core.quotePath=true"});
  ProcessOptions o;
  o.cwd = cwd;
  o.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
           "GIT_CEILING_DIRECTORIES=" + ceiling};
  return run_process(args, o);
}

// A repository of `files` committed, changed by zt: git's diff is then what
// zt did.
void commit_then_run_zt(const std::string& repo, const std::string& ceiling,
                        const std::vector<File>& files, const std::vector<std::string>& args) {
  write_tree(repo, files);
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "before"}}) {
    ProcessResult r = git(step, repo, ceiling);
    ASSERT_EQ(r.status, 0) << step[0] << ": " << r.out << r.err;
  }
  ProcessResult z = run_zt(args, repo);
  ASSERT_EQ(z.status, 0) << z.out;
}

// git's diff without the two lines a plain unified diff does not have.
std::string without_git_lines(const std::string& diff, const std::string& colour) {
  std::istringstream in(diff);
  std::string kept;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(colour + "diff --git ", 0) == 0 || l.rfind(colour + "index ", 0) == 0) continue;
    kept += l + "\n";
  }
  return kept;
}

std::string why_no_git() {
  if (::access(kGit.c_str(), X_OK) != 0) return "git is not installed (apt-get install git)";
  return "";
}

class PreviewAndGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = why_no_git(); !why.empty()) GTEST_SKIP() << why;
    if (::access(kPatch.c_str(), X_OK) != 0) FAIL() << "GNU patch is needed: apt-get install patch";
  }
  TempDir root;
};

TEST_F(PreviewAndGit, BothToolsApplyTheDiffOfAwkwardNamesAndGiveZtsBytes) {
  for (const char* copy : {"original", "by_git", "by_patch", "by_zt"})
    ASSERT_NO_FATAL_FAILURE(write_tree(root / copy, kNamed));
  ProcessResult r = run_zt_preview(kArgs, root / "original");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, preview::pattern("./*.C", 6, 8) + preview::pattern(".//ZZ DIR//*.C", 1, 1) +
                       preview::total(7, 9));
  // No "./" and no second '/' after a/ and b/; the blank alone is not quoted.
  EXPECT_NE(r.out.find("--- a/zz dir/x y.c\t\n+++ b/zz dir/x y.c\t\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- \"a/l\\nf.c\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- \"a/lat\\351.c\"\n"), std::string::npos) << r.out;
  const std::string diff = root / "change.diff";
  write_file(diff, r.out);

  ProcessResult check = git({"apply", "--check", diff}, root / "by_git", root.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ProcessResult applied = git({"apply", diff}, root / "by_git", root.path());
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;

  ProcessOptions in_copy;
  in_copy.cwd = root / "by_patch";
  const std::vector<std::string> patch = {
      kPatch, "-p1", "--fuzz=0", "--batch", "--no-backup-if-mismatch", "-i", diff};
  std::vector<std::string> dry_run = patch;
  dry_run.emplace_back("--dry-run");
  ProcessResult checked = run_process(dry_run, in_copy);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // One line for each file, nothing else (patch prints a name with a line
  // end in quotes, the line end as it is).
  size_t files = 0;
  for (size_t at = 0; (at = checked.out.find("checking file ", at)) != std::string::npos; ++at)
    ++files;
  EXPECT_EQ(files, kNamed.size()) << checked.out;
  EXPECT_EQ(checked.out.rfind("checking file ", 0), 0u) << checked.out;
  ProcessResult patched = run_process(patch, in_copy);
  EXPECT_EQ(patched.status, 0) << patched.out << patched.err;

  ProcessResult z = run_zt(kArgs, root / "by_zt");
  ASSERT_EQ(z.status, 0) << z.out;
  expect_same_tree(root / "by_git", root / "by_zt", kNamed, "git apply");
  expect_same_tree(root / "by_patch", root / "by_zt", kNamed, "patch");
  for (const File& f : kNamed)
    EXPECT_EQ(read_file(root / "original/" + f.name), f.content) << "the preview changed nothing";
}

TEST_F(PreviewAndGit, TheDiffIsGitsDiffOfWhatZtDid) {
  ASSERT_NO_FATAL_FAILURE(write_tree(root / "original", kNamed));
  ProcessResult r = run_zt_preview(kArgs, root / "original");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(commit_then_run_zt(root / "repo", root.path(), kNamed, kArgs));
  ProcessResult g = git({"diff"}, root / "repo", root.path());
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(r.out, without_git_lines(g.out, "")) << first_difference(r.out, g.out);
}

TEST_F(PreviewAndGit, ANameOfEachByteAsGitWritesIt) {
  // Every byte but '/' and the zero byte in a name, and a blank beside each.
  std::vector<File> files;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const std::string byte(1, static_cast<char>(b));
    files.push_back({"n" + byte + ".c", "1 old\n"});
    files.push_back({"s " + byte + ".c", "1 old\n"});
  }
  const std::vector<std::string> args = {"old", "new", "*.c"};
  ASSERT_NO_FATAL_FAILURE(write_tree(root / "original", files));
  ProcessResult r = run_zt_preview(args, root / "original");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(commit_then_run_zt(root / "repo", root.path(), files, args));
  ProcessResult g = git({"diff"}, root / "repo", root.path());
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string want = without_git_lines(g.out, "");
  size_t hunks = 0;
  for (size_t at = 0; (at = want.find("\n@@ -1 +1 @@\n", at)) != std::string::npos; ++at) ++hunks;
  ASSERT_EQ(hunks, files.size()) << "git shows each file";
  EXPECT_EQ(r.out, want) << first_difference(r.out, want);
}

// Lines of every kind git colours apart: context, old and new lines, empty
// ones, ones that end in a carriage return, a last line without a line end
// on each side, and a name with a blank, whose tab follows the colour.
const std::vector<File> kColoured = {
    {"e.c", "1\r\n2\n\r\n3\n4 old\r\n5\n6\n7\n8\n9\n10\n11\n\n13\n14\n15 old\r"},
    {"sp ace.c", "1\n\n3 old\n\n5\n"},
};
const std::vector<std::string> kColourArgs = {"old", "N\\x0d\\x0a\\x0d\\x0a7", "*.c"};

// git's default colours of a diff; whitespace errors, which git also marks
// by default, are not marked by zt-preview, so not by git here.
const std::vector<std::string> kGitColours = {
    "-c", "color.ui=always", "-c",
    "core.whitespace=-blank-at-eol,-space-before-tab,-blank-at-eof,cr-at-eol"};

TEST_F(PreviewAndGit, AtATerminalInGitsColours) {
  ASSERT_NO_FATAL_FAILURE(write_tree(root / "original", kColoured));
  PtyOptions o;
  o.cwd = root / "original";
  o.program = zt_preview_binary();
  o.env = {"TERM=xterm"};
  o.stderr_file = root / "counts";
  PtyProcess preview(kColourArgs, o);
  PtyEnd end = preview.wait();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(read_file(root / "counts"), preview::pattern("*.C", 2, 3) + preview::total(2, 3));

  ASSERT_NO_FATAL_FAILURE(commit_then_run_zt(root / "repo", root.path(), kColoured, kColourArgs));
  std::vector<std::string> diff = kGitColours;
  diff.emplace_back("diff");
  ProcessResult g = git(diff, root / "repo", root.path());
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string want = without_git_lines(g.out, "\x1b[1m");
  ASSERT_NE(want.find("\x1b[32m"), std::string::npos) << "git coloured nothing";
  EXPECT_EQ(preview.output(), want) << first_difference(preview.output(), want);
}

TEST_F(PreviewAndGit, NoColourIntoAPipeAFileOrForADumbTerminal) {
  ASSERT_NO_FATAL_FAILURE(write_tree(root / "original", kColoured));
  ProcessResult plain = run_zt_preview(kColourArgs, root / "original");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.out.find('\x1b'), std::string::npos);
  struct Case {
    const char* what;
    bool pipe;
    bool file;
    std::vector<std::string> env;
    std::vector<std::string> unset_env;
  };
  const std::vector<Case> cases = {
      {"into a pipe, the terminal beside it", true, false, {"TERM=xterm"}, {}},
      {"into a file", false, true, {"TERM=xterm"}, {}},
      {"at a terminal that says it is dumb", false, false, {"TERM=dumb"}, {}},
      {"at a terminal of no kind", false, false, {}, {"TERM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyOptions o;
    o.cwd = root / "original";
    o.program = zt_preview_binary();
    o.env = c.env;
    o.unset_env = c.unset_env;
    o.stdout_pipe = c.pipe;
    if (c.file) o.stdout_file = root / "diff";
    o.stderr_file = root / "counts";
    PtyProcess preview(kColourArgs, o);
    PtyEnd end = preview.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    const std::string got = c.pipe   ? preview.piped_output()
                            : c.file ? read_file(root / "diff")
                                     : preview.output();
    EXPECT_EQ(got, plain.out);
    if (c.pipe || c.file) {
      EXPECT_EQ(preview.output(), "") << "nothing at the terminal";
    }
  }
}

// The lines of `diff` that start with `prefix`, each with its line end.
std::string lines_starting(const std::string& diff, const std::string& prefix) {
  std::istringstream in(diff);
  std::string kept;
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) kept += l + "\n";
  return kept;
}

// Bytes that repeat little, from a fixed seed, with `every` bytes apart the
// string "old" in them.
std::string mixed_bytes(size_t size, size_t every) {
  std::string s;
  s.reserve(size + 3);
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>(x >> 24));
    if (s.size() % every == 0) s += "old";
  }
  return s;
}

struct BinaryCase {
  const char* what;
  std::string content;  // of f.bin
  std::vector<std::string> args;
  bool binary;  // to git: a zero byte in its first 8,000 bytes
};

std::vector<BinaryCase> binary_cases() {
  const std::string zero(1, '\0');
  return {
      {"a zero byte first", zero + "1 old\n2 old old\n", {"old", "new", "f.bin"}, true},
      {"a zero byte at 7,999, the last byte git looks at",
       std::string(7999, 'x') + zero + "old\n",
       {"old", "new", "f.bin"},
       true},
      {"a zero byte at 8,100: text to git, past the bytes it looks at",
       std::string(8100, 'x') + "\n" + zero + "old\n",
       {"old", "new", "f.bin"},
       false},
      {"a file that only grows",
       zero + "old" + std::string(100, 'y') + "old",
       {"old", std::string(200, 'G'), "f.bin"},
       true},
      {"a file that only shrinks, one occurrence deleted",
       zero + "abc old old\n",
       {"old ", "\x04", "f.bin"},
       true},
      {"every byte deleted: the new content is empty",
       zero + zero,
       {"\\x00", "\x04", "f.bin"},
       true},
      {"several MiB with occurrences across every block",
       zero + mixed_bytes(5 << 20, 4093),
       {"old", "renewed", "f.bin"},
       true},
  };
}

// In a copy of the tree and in a plain directory, `git apply` of the
// preview gives zt's bytes; its diff --git and index lines are git's for the
// change zt made.
TEST_F(PreviewAndGit, GitAppliesTheBinaryPatchAndGetsZtsBytes) {
  int n = 0;
  for (const BinaryCase& c : binary_cases()) {
    SCOPED_TRACE(c.what);
    const std::string at = root / std::to_string(n++);
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    const std::vector<File> files = {{"f.bin", c.content}};
    for (const char* copy : {"original", "plain"})
      ASSERT_NO_FATAL_FAILURE(write_tree(at + "/" + copy, files));
    ProcessResult r = run_zt_preview(c.args, at + "/original");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("GIT binary patch\nliteral ") != std::string::npos, c.binary) << r.out;
    const std::string diff = at + "/change.diff";
    write_file(diff, r.out);

    ASSERT_NO_FATAL_FAILURE(commit_then_run_zt(at + "/zt", root.path(), files, c.args));
    const std::string want = read_file(at + "/zt/f.bin");
    ASSERT_NE(want, c.content) << "zt changed the file";
    ProcessResult g = git({"diff", "--binary", "--full-index"}, at + "/zt", root.path());
    ASSERT_EQ(g.status, 0) << g.err;
    if (c.binary)
      EXPECT_EQ(lines_starting(r.out, "diff --git ") + lines_starting(r.out, "index "),
                lines_starting(g.out, "diff --git ") + lines_starting(g.out, "index "));
    else
      EXPECT_EQ(r.out, without_git_lines(g.out, ""));

    // A repository of the old tree: the patch applies to its work tree.
    ASSERT_NO_FATAL_FAILURE(write_tree(at + "/repo", files));
    for (const std::vector<std::string>& step : {std::vector<std::string>{"init", "-q"},
                                                 {"add", "-A"},
                                                 {"commit", "-q", "-m", "before"},
                                                 {"apply", "--check", diff},
                                                 {"apply", diff}}) {
      ProcessResult s = git(step, at + "/repo", root.path());
      ASSERT_EQ(s.status, 0) << step[0] << ": " << s.out << s.err;
    }
    EXPECT_TRUE(read_file(at + "/repo/f.bin") == want) << "in the repository";
    // No repository anywhere above it.
    ProcessResult plain = git({"apply", diff}, at + "/plain", root.path());
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_TRUE(read_file(at + "/plain/f.bin") == want) << "in a plain directory";
    EXPECT_TRUE(read_file(at + "/original/f.bin") == c.content) << "the preview changed nothing";
  }
}

// Text and binary files side by side, under names that need care: the
// whole preview passes `git apply --check`, and applied it is zt's tree.
TEST_F(PreviewAndGit, AMixedTreeAppliesWhole) {
  const std::string zero(1, '\0');
  const std::vector<File> files = {
      {"a.c", "1 old\n2\n"},      {"b.bin", zero + "old old\n"},
      {"l\nf.bin", "old" + zero}, {"sp ace.bin", zero + std::string(70000, 'z') + "old"},
      {"t.c", "1\n2 old\n3"},     {"zz dir/x y.bin", "old\n" + zero + "old\n"},
      {"zz dir/y.c", "old\n"},
  };
  const std::vector<std::string> args = {"old", "new", "./*", ".//zz dir//*"};
  for (const char* copy : {"original", "by_git"})
    ASSERT_NO_FATAL_FAILURE(write_tree(root / copy, files));
  ProcessResult r = run_zt_preview(args, root / "original");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, preview::pattern("./*", 5, 6) + preview::pattern(".//ZZ DIR//*", 2, 3) +
                       preview::total(7, 9));
  EXPECT_NE(r.out.find("diff --git \"a/l\\nf.bin\" \"b/l\\nf.bin\"\n"), std::string::npos) << r.out;
  const std::string diff = root / "change.diff";
  write_file(diff, r.out);
  ProcessResult check = git({"apply", "--check", diff}, root / "by_git", root.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ProcessResult applied = git({"apply", diff}, root / "by_git", root.path());
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  ASSERT_NO_FATAL_FAILURE(commit_then_run_zt(root / "zt", root.path(), files, args));
  for (const File& f : files) {
    EXPECT_TRUE(read_file(root / "by_git/" + f.name) == read_file(root / "zt/" + f.name)) << f.name;
    EXPECT_TRUE(read_file(root / "original/" + f.name) == f.content) << f.name;
  }
}

}  // namespace
}  // namespace zt::test
