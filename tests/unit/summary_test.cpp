#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "faulty_platform.h"
#include "report/console.h"
#include "report/summary.h"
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

// ---------------------------------------------------------------------------
// The rule itself, without a run: report::print_summary over the number of
// entries, the pattern in hand and the mode, and summary_prints, which must
// say beforehand whether it prints.

// The first `entries` of "zt OLD NEW *.A *.B *.C *.D".
std::vector<std::string> first_entries(size_t entries) {
  const std::vector<std::string> all = {"zt", "OLD", "NEW", "*.A", "*.B", "*.C", "*.D"};
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(entries)};
}

// What print_summary printed with a count of 7, and what it returned.
struct Printed {
  std::string bytes;
  bool resets;
};
Printed print_direct(const std::vector<std::string>& argv, int index, bool deleting) {
  platform::FaultyPlatform p;
  report::Console console(p);
  const bool resets = report::print_summary(console, argv, index, deleting, 7);
  console.flush();
  return {p.out, resets};
}

std::string deleted(const std::string& pattern) {
  return "\n\n<< OLD >> deleted in << 7 >> files\n     for file pattern < " + pattern + " >.\n";
}
std::string one_pattern(const std::string& pattern) {
  return "\n\n<< OLD >> replaced with << NEW >> in << 7 >> files\n     for file pattern < " +
         pattern + " >.\n";
}
const std::string kTotal = "\n\n<< OLD >> replaced with << NEW >> in << 7 >> files.\n";

TEST(SummaryForm, EachPatternInHandPrintsItsForm) {
  struct Row {
    size_t entries;
    int index;
    bool deleting;
    std::string printed;
    bool resets;
  };
  const std::vector<Row> rows = {
      // Deleting: every pattern named, the count starting again after each.
      {4, 3, true, deleted("*.A"), true},
      {5, 3, true, deleted("*.A"), true},
      {5, 4, true, deleted("*.B"), true},
      {7, 5, true, deleted("*.C"), true},
      {7, 6, true, deleted("*.D"), true},
      // Replacing with one pattern: named, and the count starts again.
      {4, 3, false, one_pattern("*.A"), true},
      // Replacing with several: one total after the last, never reset.
      {5, 3, false, "", false},
      {5, 4, false, kTotal, false},
      {7, 3, false, "", false},
      {7, 5, false, "", false},
      {7, 6, false, kTotal, false},
      // No pattern in hand: before the loop, or past the last entry.
      {4, -1, true, "", false},
      {4, -1, false, "", false},
      {6, 2, true, "", false},
      {3, 3, true, "", false},
      {3, 3, false, "", false},
      {4, 4, true, "", false},
      {4, 4, false, "", false},
      {5, 5, false, "", false},
      {7, 8, true, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.entries) + " entries, index " + std::to_string(row.index) +
                 (row.deleting ? ", deleting" : ", replacing"));
    const Printed got = print_direct(first_entries(row.entries), row.index, row.deleting);
    EXPECT_EQ(got.bytes, row.printed);
    EXPECT_EQ(got.resets, row.resets);
  }
}

// The end of a pattern asks summary_prints whether a summary will come, to
// complete the files in flight before it counts them: it must agree with
// what print_summary then does, for every entry count and index.
TEST(SummaryForm, SummaryPrintsSaysWhetherPrintSummaryPrints) {
  int printing = 0;
  for (size_t entries = 0; entries <= 7; ++entries) {
    const std::vector<std::string> argv = first_entries(entries);
    for (int index = -2; index <= static_cast<int>(entries) + 1; ++index) {
      for (const bool deleting : {false, true}) {
        SCOPED_TRACE(std::to_string(entries) + " entries, index " + std::to_string(index) +
                     (deleting ? ", deleting" : ", replacing"));
        const bool printed = !print_direct(argv, index, deleting).bytes.empty();
        EXPECT_EQ(report::summary_prints(argv, index, deleting), printed);
        printing += printed ? 1 : 0;
      }
    }
  }
  // Deleting: every pattern of the argument vectors of 4 to 7 entries (1 +
  // 2 + 3 + 4); replacing: the one of 4 entries and the last of each other.
  EXPECT_EQ(printing, 10 + 4);
}

}  // namespace
}  // namespace zt
