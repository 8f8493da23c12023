/*
 * Runs the built command once on two files matched by one pattern and checks status, output and
 * contents: the file holding the string changes, the other keeps its bytes and gets no line.
 */
#include <gtest/gtest.h>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

TEST(SmokeProcess, ReplacesAndLeavesOtherFilesAlone) {
  TempDir dir;
  write_file(dir / "a.txt", "hello world\n");
  write_file(dir / "b.txt", "nothing here\n");
  auto r = run_zt({"hello", "bye", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line::pattern("*.TXT") + line::replacing("hello", "bye", "a.txt", 1) +
                       line::summary("hello", "bye", 1, "*.TXT"));
  EXPECT_EQ(read_file(dir / "a.txt"), "bye world\n");
  EXPECT_EQ(read_file(dir / "b.txt"), "nothing here\n");
}

}  // namespace
}  // namespace zt::test
