// zt-preview and zt with readers ahead under a low limit of open files: the
// readers and the files in flight keep to what the limit leaves, so neither
// command ever meets "Too many open files" where one file after the other
// would not, and the preview's diff names every file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

constexpr int kFiles = 400;

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%03d.txt", i);
  return buf;
}

// The parameter: the limit of open files (soft and hard) of both commands.
class LowOpenFilesLimit : public ::testing::TestWithParam<rlim_t> {
 protected:
  void SetUp() override {
    for (int i = 0; i < kFiles; ++i) {
      names.push_back(name_of(i));
      write_file(dir / names.back(), "line one\nx needle y\nline three\n");
    }
  }
  ProcessResult run(const std::vector<std::string>& command, const std::string& workers,
                    bool limited) const {
    SpawnOptions o;
    o.cwd = dir.path();
    if (limited) o.limits = {{RLIMIT_NOFILE, GetParam()}};
    Spawned p(command, with_workers(o, workers));
    return p.wait();
  }
  TempDir dir;
  std::vector<std::string> names;
};

TEST_P(LowOpenFilesLimit, PreviewNamesEveryFileAndZtChangesEveryFile) {
  std::vector<std::string> preview = {zt_preview_binary(), "needle", "pin", "*.txt"};
  // The diff of one file after the other, without a limit: every file in it.
  const ProcessResult serial = run(preview, "1", false);
  ASSERT_EQ(serial.status, 0) << serial.err;
  for (const auto& name : names)
    ASSERT_NE(serial.out.find(preview::names(name)), std::string::npos) << name;

  const ProcessResult p = run(preview, "8", true);
  EXPECT_EQ(p.signal, 0);
  EXPECT_EQ(p.status, 0);
  // Its tallies, on standard error, and nothing else there.
  EXPECT_EQ(p.err, serial.err);
  EXPECT_EQ(p.err.find("Too many open files"), std::string::npos);
  EXPECT_EQ(p.out.find("Too many open files"), std::string::npos);
  EXPECT_TRUE(p.out == serial.out) << first_difference(p.out, serial.out);
  for (const auto& name : names)
    ASSERT_EQ(read_file(dir / name), "line one\nx needle y\nline three\n") << name;

  const ProcessResult z = run(zt_command({"needle", "pin", "*.txt"}), "8", true);
  std::string expected = line::pattern("*.TXT");
  for (const auto& name : names) expected += line::replacing("needle", "pin", name, 1);
  expected += line::summary("needle", "pin", kFiles, "*.TXT");
  EXPECT_EQ(z.signal, 0);
  EXPECT_EQ(z.status, 0);
  EXPECT_EQ(z.err, "");
  EXPECT_TRUE(z.out == expected) << first_difference(z.out, expected);
  for (const auto& name : names)
    EXPECT_EQ(read_file(dir / name), "line one\nx pin y\nline three\n") << name;
  EXPECT_EQ(list_dir(dir.path()), names);
}

// A walk over more directories than the limit has descriptors, each with
// files to change: each directory's descriptor goes once it is walked and
// its files are done, so the run needs a few whatever their number.
TEST_P(LowOpenFilesLimit, AWalkOverMoreDirectoriesThanTheLimit) {
  constexpr int kDirectories = 40;
  std::vector<std::string> paths;
  ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
  for (int d = 0; d < kDirectories; ++d) {
    char sub[16];
    std::snprintf(sub, sizeof sub, "tree/d%02d", d);
    ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0);
    for (const char* name : {"a.txt", "b.txt"}) {
      paths.push_back(std::string(sub) + "/" + name);
      write_file(dir / paths.back(), "x needle y\n");
    }
  }
  std::string expected = line::pattern("TREE/**/*.TXT");
  for (const auto& path : paths) expected += line::replacing("needle", "pin", path, 1);
  expected += line::summary("needle", "pin", static_cast<int>(paths.size()), "TREE/**/*.TXT");
  for (const char* workers : {"1", "8"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    const ProcessResult z = run(zt_command({"needle", "pin", "tree/**/*.txt"}), workers, true);
    EXPECT_EQ(z.status, 0) << z.out;
    EXPECT_TRUE(z.out == expected) << first_difference(z.out, expected);
    for (const auto& path : paths) {
      EXPECT_EQ(read_file(dir / path), "x pin y\n") << path;
      write_file(dir / path, "x needle y\n");
    }
  }
}

// 48 leaves the readers a few descriptors each; at 32 the commands still
// read ahead, below it they do not; 16 is little more than the standard
// descriptors, a directory and one file in flight.
INSTANTIATE_TEST_SUITE_P(Limits, LowOpenFilesLimit, ::testing::Values(48, 33, 32, 31, 16),
                         [](const auto& param_info) {
                           return "Nofile" + std::to_string(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
