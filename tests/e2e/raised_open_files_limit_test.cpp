// zt and zt-preview raise their soft limit of open files to the hard limit
// before they plan the run, and leave the hard limit as it is; git, which a
// `**` walk inside a work tree runs, gets the soft limit the command was
// started with. The `git` first in PATH is the test's: it records the limits
// it was given and, at that moment of the run, the command's own limits
// (/proc/PID/limits) and the size of its descriptor table (FDSize), which the
// run makes as large as the descriptors it planned for before git runs; then
// it prints nothing and fails, as a git that finds no setting does.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "run/limits.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

constexpr int kDirectories = 10;
constexpr int kFilesEach = 40;  // 400 files, more than the lower soft limits
constexpr unsigned kWorkers = 8;
const std::string kContent = "line one\nx needle y\nline three\n";

// The first program of that name in PATH, "" where there is none.
std::string program_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t i = 0; i <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate = dirs.substr(i, end - i) + "/" + name;
    if (end > i && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return "";
}

// What one run of the test's git recorded.
struct GitRecord {
  long git_soft = -1;  // the limits git was given
  long git_hard = -1;
  long run_soft = -1;  // the command's own, while git ran
  long run_hard = -1;
  long run_table = -1;  // the command's descriptor table, in slots
  // How git was started otherwise: where, the signals it ignores (a mask in
  // hex; those it blocks the shell clears as it pleases), its standard input
  // and error.
  std::string cwd;
  std::string ignored;
  std::string input;
  std::string error;
};

// One record per run of git, each of three lines.
std::vector<GitRecord> parse_records(const std::string& text) {
  std::vector<GitRecord> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "git") {
      records.emplace_back();
      std::string soft;
      std::string hard;
      words >> soft >> records.back().git_soft >> hard >> records.back().git_hard;
    } else if (first == "Max" && !records.empty()) {
      std::string open;
      std::string files;
      words >> open >> files >> records.back().run_soft >> records.back().run_hard;
    } else if (first == "FDSize:" && !records.empty()) {
      words >> records.back().run_table;
    } else if (first == "cwd" && !records.empty()) {
      std::getline(words >> std::ws, records.back().cwd);
    } else if (first == "SigIgn:" && !records.empty()) {
      words >> records.back().ignored;
    } else if (first == "in" && !records.empty()) {
      std::string err;
      words >> records.back().input >> err >> records.back().error;
    }
  }
  return records;
}

struct Case {
  const char* name;
  rlim_t soft;
  rlim_t hard;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RaisedOpenFilesLimit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    prlimit_ = program_in_path("prlimit");
    const std::string git = program_in_path("git");
    if (prlimit_.empty() || git.empty()) GTEST_SKIP() << "needs prlimit and git";
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < GetParam().hard && ::geteuid() != 0)
      GTEST_SKIP() << "a hard limit of " << GetParam().hard << " needs root here";
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree().c_str(), 0755), 0);
    write_file(dir / "bin/git",
               "#!/bin/sh\n"
               "{\n"
               "  echo \"git soft $(ulimit -Sn) hard $(ulimit -Hn)\"\n"
               "  grep '^Max open files' /proc/$PPID/limits\n"
               "  grep '^FDSize:' /proc/$PPID/status\n"
               "  echo \"cwd $(pwd -P)\"\n"
               "  grep '^SigIgn:' /proc/$$/status\n"
               "  echo \"in $(readlink /proc/$$/fd/0) err $(readlink /proc/$$/fd/2)\"\n"
               "} >> \"$GIT_RECORD\"\n"
               "exit 1\n",
               0755);
    ProcessOptions o;
    o.cwd = tree();
    o.env = {"HOME=" + dir / "home", "GIT_CONFIG_NOSYSTEM=1"};
    const ProcessResult init = run_process(git_command(git, {"init", "-q"}), o);
    ASSERT_EQ(init.status, 0) << init.err;
    for (int d = 0; d < kDirectories; ++d) {
      const std::string sub = "d" + std::to_string(d);
      ASSERT_EQ(::mkdir((tree() + "/" + sub).c_str(), 0755), 0);
      for (int f = 0; f < kFilesEach; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%02d.txt", f);
        paths.push_back("tree/" + sub + name);
        write_file(dir / paths.back(), kContent);
      }
    }
  }

  std::string tree() const { return dir / "tree"; }

  // The command under `prlimit --nofile=SOFT:HARD` in the directory above
  // the work tree, the test's git first in PATH; what it printed, and what
  // git recorded.
  ProcessResult run(const std::vector<std::string>& command, const std::string& record,
                    std::vector<GitRecord>* records) const {
    SpawnOptions o;
    o.cwd = dir.path();
    const char* path = std::getenv("PATH");
    o.env = {"PATH=" + dir / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
             "HOME=" + dir / "home", "GIT_RECORD=" + dir / record};
    o.prefix = {
        prlimit_,
        "--nofile=" + std::to_string(GetParam().soft) + ":" + std::to_string(GetParam().hard),
        "--"};
    Spawned p(command, with_workers(o, std::to_string(kWorkers)));
    ProcessResult result = p.wait();
    *records = parse_records(file_exists(dir / record) ? read_file(dir / record) : "");
    return result;
  }

  // What each run of git recorded: its own limits as the command was started
  // with them, the command's soft limit raised to its hard one, which stays,
  // and its table as large as the run planned from the hard limit; git in
  // the work tree's top, no signal ignored (the command ignores SIGPIPE),
  // nothing to read and nowhere to complain.
  void expect_records(const std::vector<GitRecord>& records) const {
    const Case& c = GetParam();
    ASSERT_FALSE(records.empty()) << "git never ran";
    const size_t planned = plan_limits(c.hard, kWorkers).descriptors;
    for (const GitRecord& r : records) {
      EXPECT_EQ(r.git_soft, static_cast<long>(c.soft));
      EXPECT_EQ(r.git_hard, static_cast<long>(c.hard));
      EXPECT_EQ(r.run_soft, static_cast<long>(c.hard));
      EXPECT_EQ(r.run_hard, static_cast<long>(c.hard));
      EXPECT_GE(r.run_table, static_cast<long>(planned));
      EXPECT_EQ(r.cwd, real_path(tree()));
      EXPECT_EQ(r.ignored, "0000000000000000");
      EXPECT_EQ(r.input, "/dev/null");
      EXPECT_EQ(r.error, "/dev/null");
    }
  }

  TempDir dir;
  std::string prlimit_;
  std::vector<std::string> paths;  // in the order of the walk
};

TEST_P(RaisedOpenFilesLimit, BothCommandsPlanFromTheHardLimitAndGitGetsTheSoftOne) {
  std::vector<GitRecord> records;
  const ProcessResult p =
      run({zt_preview_binary(), "needle", "pin", "tree/**/*.txt"}, "preview.record", &records);
  EXPECT_EQ(p.signal, 0);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err.find("Too many open files"), std::string::npos);
  for (const auto& path : paths)
    EXPECT_NE(p.out.find(preview::names(path)), std::string::npos) << path;
  {
    SCOPED_TRACE("zt-preview");
    expect_records(records);
  }

  const ProcessResult z =
      run(zt_command({"needle", "pin", "tree/**/*.txt"}), "zt.record", &records);
  std::string expected = line::pattern("TREE/**/*.TXT");
  for (const auto& path : paths) expected += line::replacing("needle", "pin", path, 1);
  expected += line::summary("needle", "pin", static_cast<long>(paths.size()), "TREE/**/*.TXT");
  EXPECT_EQ(z.signal, 0);
  EXPECT_EQ(z.status, 0);
  EXPECT_EQ(z.err, "");
  EXPECT_TRUE(z.out == expected) << first_difference(z.out, expected);
  for (const auto& path : paths)
    EXPECT_EQ(read_file(dir / path), "line one\nx pin y\nline three\n") << path;
  {
    SCOPED_TRACE("zt");
    expect_records(records);
  }
}

// Below the hard limit the run plans from the hard one (16 alone would be
// serial, its table never past 64 slots); as the hard one it plans from it;
// a low hard limit holds, raised to or set so, and the run keeps under it as
// it does today.
INSTANTIATE_TEST_SUITE_P(Limits, RaisedOpenFilesLimit,
                         ::testing::Values(Case{"SoftBelowHard", 16, 4096},
                                           Case{"SoftAsHard", 256, 256},
                                           Case{"SoftBelowALowHard", 16, 64},
                                           Case{"LowHardAsSoft", 64, 64}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
