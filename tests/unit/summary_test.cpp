/*
 * Checks the text print_summary writes for a run and what it does to the run's count. The tests
 * set arguments, mode, pattern index and count by hand, call it, and read the text back from the
 * fake platform's output. The index points into the argument vector, where file patterns begin at
 * entry 3; below that nothing is printed or changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_platform.h"
#include "run/endings.h"
#include "run/run.h"

namespace zt {
namespace {

// A run as the pattern loop leaves it: the argument vector, the pattern in
// hand, the mode and the count so far.
class Summary : public ::testing::Test {
 protected:
  void set_args(std::vector<std::string> args) { run.saved_argv = std::move(args); }
  // Flushes first, since text still held by the console would be missing from p.out, then empties
  // p.out so the next check sees only later output.
  std::string printed() {
    run.console.flush();
    std::string s = p.out;
    p.out.clear();
    return s;
  }

  // Declared before run, which is built from it: members are constructed in this order.
  platform::FaultyPlatform p;
  zt::Run run{p, 4096};
};

TEST_F(Summary, DeletingNamesEachPatternAndStartsAgainFromZero) {
  set_args({"zt", "old", "\x04", "*.C", "*.H"});
  run.delete_mode = true;
  run.pattern_index = 3;
  run.files_changed = 2;
  print_summary(run);
  EXPECT_EQ(printed(), "\n\n<< old >> deleted in << 2 >> files\n     for file pattern < *.C >.\n");
  EXPECT_EQ(run.files_changed, 0);
  run.pattern_index = 4;
  run.files_changed = 1;
  print_summary(run);
  EXPECT_EQ(printed(), "\n\n<< old >> deleted in << 1 >> files\n     for file pattern < *.H >.\n");
  EXPECT_EQ(run.files_changed, 0);
}

TEST_F(Summary, ReplacingWithOnePatternNamesItAndStartsAgainFromZero) {
  set_args({"zt", "\\x09", "TAB", "*.TXT"});  // shown as typed, never decoded
  run.pattern_index = 3;
  run.files_changed = 2;
  print_summary(run);
  EXPECT_EQ(
      printed(),
      "\n\n<< \\x09 >> replaced with << TAB >> in << 2 >> files\n     for file pattern < *.TXT >.\n");
  EXPECT_EQ(run.files_changed, 0);
}

TEST_F(Summary, ReplacingWithOnePatternThatChangedNothingSaysZero) {
  set_args({"zt", "a", "b", "X*"});
  run.pattern_index = 3;
  // The count is not set here, so the expected 0 also rests on a new run starting from zero.
  print_summary(run);
  EXPECT_EQ(printed(),
            "\n\n<< a >> replaced with << b >> in << 0 >> files\n     for file pattern < X* >.\n");
}

TEST_F(Summary, ReplacingWithSeveralPatternsTotalsOnlyAfterTheLast) {
  set_args({"zt", "a", "b", "*.C", "*.H", "*.X"});
  run.files_changed = 3;
  // Six entries put the last pattern at index 5, so 3 and 4 stay silent and the count carries over
  // to the next pattern.
  for (int index : {3, 4}) {
    run.pattern_index = index;
    print_summary(run);
    EXPECT_EQ(printed(), "") << "pattern " << index << " is not the last";
    EXPECT_EQ(run.files_changed, 3);
  }
  run.files_changed = 5;
  run.pattern_index = 5;
  print_summary(run);
  EXPECT_EQ(printed(), "\n\n<< a >> replaced with << b >> in << 5 >> files.\n");
  EXPECT_EQ(run.files_changed, 5) << "the total is never reset";
}

TEST_F(Summary, CountsBeyond32BitsArePrintedWhole) {
  set_args({"zt", "a", "b", "*"});
  run.pattern_index = 3;
  // Cut to 32 bits this would print as 705032704.
  run.files_changed = INT64_C(5000000000);
  print_summary(run);
  EXPECT_EQ(
      printed(),
      "\n\n<< a >> replaced with << b >> in << 5000000000 >> files\n     for file pattern < * >.\n");
}

TEST_F(Summary, NothingBeforeThePatternLoopWhateverTheArguments) {
  // A summary asked for before the loop (an interrupt that early) must not
  // read entries that may not exist.
  const std::vector<std::vector<std::string>> argvs = {
      {"zt"}, {"zt", "a"}, {"zt", "a", "b"}, {"zt", "a", "b", "*"}, {"zt", "a", "b", "*", "*.C"}};
  for (const auto& argv : argvs) {
    for (bool deleting : {false, true}) {
      for (int index : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(argv.size()) + " entries, index " + std::to_string(index) +
                     (deleting ? ", deleting" : ""));
        set_args(argv);
        run.delete_mode = deleting;
        run.pattern_index = index;
        // Not zero, so that a reset would show.
        run.files_changed = 4;
        print_summary(run);
        EXPECT_EQ(printed(), "");
        EXPECT_EQ(run.files_changed, 4);
      }
    }
  }
}

}  // namespace
}  // namespace zt
