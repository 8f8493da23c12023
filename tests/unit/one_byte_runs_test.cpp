// A one-byte search string that fills long stretches of a file: the copy
// replaces a whole run of occurrences at once. Runs cross block boundaries
// and outgrow the work buffer (both 4096 bytes here), so the repeated
// replacement is written out in the middle of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_lines.h"
#include "faulty_platform.h"
#include "oracles.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

std::string every_byte_value() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(OneByteRuns, EveryOccurrenceOfARunIsReplacedAcrossBlocksAndWriteOuts) {
  const std::string mixed = std::string(10000, 'a') + "x" + std::string(4095, 'a') + "yy" +
                            std::string(4097, 'a') + "axa" + std::string(3, 'a');
  struct Case {
    const char* what;
    std::string input;
    std::string old_arg, new_arg;  // as typed
    std::string old_byte;          // decoded
    std::string replacement;       // decoded; empty when deleting
  };
  const std::vector<Case> cases = {
      {"a by bb, the file all a", std::string(20000, 'a'), "a", "bb", "a", "bb"},
      {"a by bb, runs broken by other bytes", mixed, "a", "bb", "a", "bb"},
      {"a by b", mixed, "a", "b", "a", "b"},
      {"a by three different bytes", std::string(9000, 'a') + "z", "a", "xyz", "a", "xyz"},
      {"a by all 256 byte values", std::string(1, 'q') + std::string(100, 'a'), "a",
       as_argument(every_byte_value()), "a", every_byte_value()},
      {"zero bytes by two 0xFF", std::string(9000, '\0') + "end", "\\x00", "\\xFF\\xFF",
       std::string(1, '\0'), "\xFF\xFF"},
      {"a deleted", mixed, "a", "\x04", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "a.txt", c.input);
    const Replaced want = naive_replace_all(c.input, c.old_byte, c.replacement);
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p, {c.old_arg, c.new_arg, "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0) << p.out;
    std::string got = read_file(dir / "a.txt");
    EXPECT_EQ(got.size(), want.bytes.size());
    EXPECT_TRUE(got == want.bytes);
    const std::string count_line = ">>" + line::count(want.count);
    EXPECT_NE(p.out.find(count_line), std::string::npos) << p.out;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
  }
}

TEST(OneByteRuns, AWriteOutFailingInsideARunNamesTheReplacementAndLeavesTheFile) {
  TempDir dir;
  const std::string input = std::string(5000, 'a');
  write_file(dir / "a.txt", input);
  FaultyPlatform p;
  // The first occurrence is replaced on its own; the run behind it fills the
  // buffer and its first write-out fails.
  p.fail(Call::write, 1, ENOSPC);
  auto outcome = run_in(dir.path(), p, {"a", "bb", "a.txt"}, 4096);
  EXPECT_EQ(outcome.status, 1);
  const std::string expected_tail = line::replacing("a", "bb", "a.txt") +
                                    line::err_put_a_string("No space left on device") +
                                    line::kDiskFull + line::unchanged("a.txt");
  EXPECT_NE(p.out.find(expected_tail), std::string::npos) << p.out;
  EXPECT_EQ(read_file(dir / "a.txt"), input);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace zt::test
