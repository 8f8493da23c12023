/*
 * Runs one replacement end to end in a temporary directory and checks the exit status, the new
 * content and that no extra file remains.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace zt::test {
namespace {

TEST(Smoke, ReplacesInOneFileInProcess) {
  TempDir dir;
  write_file(dir / "a.txt", "one two one");
  platform::FaultyPlatform p;
  auto outcome = run_in(dir.path(), p, {"one", "1", "*.txt"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(dir / "a.txt"), "1 two 1");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace zt::test
