// `zt OLD NEW '*' > out.txt`: the file the command writes its own log to is
// one of the files its pattern finds. Rewriting it would change the log
// under the command's feet (and lose what was written to the old file), so
// the file of standard output, or of standard error, is never an entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

const std::string kOld = "OLD";
const std::string kNew = "NEW";
// Enough changed files before out.txt that the log is written out (every
// 64 KiB) before out.txt's turn, so that it holds the string by then.
constexpr int kBefore = 1500;

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d.txt", i);
  return name;
}

// The parameter: the readers of the run ("" = the default number).
class OutputInPattern : public ::testing::TestWithParam<std::string> {};

TEST_P(OutputInPattern, TheLogFileIsNeverAnEntry) {
  struct Case {
    const char* what;
    std::string log;  // the file a standard stream goes to, in the directory
    bool is_stderr;
    bool append;         // `>>`, else `>`
    std::string before;  // what the log file held before the run
  };
  const Case cases[] = {
      {"standard output, truncated", "out.txt", false, false, ""},
      {"standard output, appended to", "out.txt", false, true, "kept: " + kOld + "\n"},
      {"standard error, appended to", "err.txt", true, true, "kept: " + kOld + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> names;
    std::string expected_log = line::pattern("*");
    for (int i = 0; i < kBefore; ++i) {
      names.push_back(name_of(i));
      write_file(dir / names.back(), "one " + kOld + "\n");
      expected_log += line::replacing(kOld, kNew, names.back(), 1);
    }
    // One after it too: the run goes on past it.
    write_file(dir / "z.txt", kOld + kOld);
    expected_log += line::replacing(kOld, kNew, "z.txt", 2);
    expected_log += line::summary(kOld, kNew, kBefore + 1, "*");
    write_file(dir / c.log, c.before);

    SpawnOptions o;
    o.cwd = dir.path();
    (c.is_stderr ? o.stderr_file : o.stdout_file) = dir / c.log;
    (c.is_stderr ? o.stderr_append : o.stdout_append) = c.append;
    Spawned zt(zt_command({kOld, kNew, "*"}), with_workers(o, GetParam()));
    ProcessResult r = zt.wait();
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0);
    // The log file holds what it held and what the run wrote to it, as
    // written; with standard error there, the log is on standard output.
    const std::string log_now = read_file(dir / c.log);
    const std::string file_diff =
        first_difference(log_now, c.before + (c.is_stderr ? "" : expected_log));
    EXPECT_TRUE(file_diff.empty()) << "the file " << c.log << ": " << file_diff;
    if (c.is_stderr) {
      const std::string log_diff = first_difference(r.out, expected_log);
      EXPECT_TRUE(log_diff.empty()) << "the log: " << log_diff;
    }
    EXPECT_EQ((c.is_stderr ? r.out : log_now).find("<< " + c.log + " >>"), std::string::npos)
        << "a line names the log";
    for (const auto& n : names) {
      if (read_file(dir / n) != "one " + kNew + "\n") {
        ADD_FAILURE() << n << " holds \"" << read_file(dir / n) << "\"";
        break;
      }
    }
    EXPECT_EQ(read_file(dir / "z.txt"), kNew + kNew);
    names.push_back(c.log);
    names.emplace_back("z.txt");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(dir.path()), names);
  }
}

TEST_P(OutputInPattern, TheLogFileAloneIsNoMatchingFile) {
  struct Case {
    std::string pattern;
    bool append;
    std::string before;
  };
  const Case cases[] = {
      {"out.txt", false, ""},
      {"out*", false, ""},
      {"out.txt", true, kOld + "\n"},
      {"o?t.*", true, kOld + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (c.append ? " >> out.txt" : " > out.txt"));
    TempDir dir;
    write_file(dir / "out.txt", c.before);
    write_file(dir / "other.dat", kOld);  // beside it, not found by the pattern
    SpawnOptions o;
    o.cwd = dir.path();
    o.stdout_file = dir / "out.txt";
    o.stdout_append = c.append;
    Spawned zt(zt_command({kOld, kNew, c.pattern}), with_workers(o, GetParam()));
    ProcessResult r = zt.wait();
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out.txt"), c.before + line::no_match(upper(c.pattern)));
    EXPECT_EQ(read_file(dir / "other.dat"), kOld);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"other.dat", "out.txt"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, OutputInPattern, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
