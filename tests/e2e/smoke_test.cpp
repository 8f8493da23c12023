#include <gtest/gtest.h>

#include "test_support.h"

namespace zt::test {
namespace {

TEST(SmokeProcess, ReplacesAndLeavesOtherFilesAlone) {
  TempDir dir;
  write_file(dir / "a.txt", "hello world\n");
  write_file(dir / "b.txt", "nothing here\n");
  auto r = run_zt({"hello", "bye", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "\nProcessing file pattern < *.TXT >."
      "\nReplacing << hello >> with << bye >> in << a.txt >> 1 TIME"
      "\n\n<< hello >> replaced with << bye >> in << 1 >> files\n     for file pattern < *.TXT >.\n");
  EXPECT_EQ(read_file(dir / "a.txt"), "bye world\n");
  EXPECT_EQ(read_file(dir / "b.txt"), "nothing here\n");
}

}  // namespace
}  // namespace zt::test
