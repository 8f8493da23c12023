// A one-byte search string that fills long stretches of a file: the copy
// replaces a whole run of occurrences at once. Runs cross block boundaries
// and outgrow the work buffer (both 4096 bytes here), so the repeated
// replacement is written out in the middle of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_platform.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

std::string replace_all(const std::string& in, char c, const std::string& with, uint64_t* count) {
  std::string out;
  for (char b : in) {
    if (b == c) {
      out += with;
      ++*count;
    } else {
      out += b;
    }
  }
  return out;
}

// Every byte value once, and the same typed as \x## escapes.
std::string all_byte_values() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string all_byte_values_typed() {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int b = 0; b < 256; ++b) s += std::string("\\x") + hex[b >> 4] + hex[b & 15];
  return s;
}

TEST(OneByteRuns, EveryOccurrenceOfARunIsReplacedAcrossBlocksAndWriteOuts) {
  const std::string mixed = std::string(10000, 'a') + "x" + std::string(4095, 'a') + "yy" +
                            std::string(4097, 'a') + "axa" + std::string(3, 'a');
  struct Case {
    const char* what;
    std::string input;
    std::string old_arg, new_arg;  // as typed
    char old_byte;
    std::string replacement;  // decoded; empty when deleting
  };
  const std::vector<Case> cases = {
      {"a by bb, the file all a", std::string(20000, 'a'), "a", "bb", 'a', "bb"},
      {"a by bb, runs broken by other bytes", mixed, "a", "bb", 'a', "bb"},
      {"a by b", mixed, "a", "b", 'a', "b"},
      {"a by three different bytes", std::string(9000, 'a') + "z", "a", "xyz", 'a', "xyz"},
      {"a by all 256 byte values", std::string(1, 'q') + std::string(100, 'a'), "a",
       all_byte_values_typed(), 'a', all_byte_values()},
      {"zero bytes by two 0xFF", std::string(9000, '\0') + "end", "\\x00", "\\xFF\\xFF", '\0',
       "\xFF\xFF"},
      {"a deleted", mixed, "a", "\x04", 'a', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "a.txt", c.input);
    uint64_t count = 0;
    const std::string want = replace_all(c.input, c.old_byte, c.replacement, &count);
    FaultyPlatform p;
    auto outcome = run_in(dir.path(), p, {c.old_arg, c.new_arg, "a.txt"}, 4096);
    EXPECT_EQ(outcome.status, 0) << p.out;
    std::string got = read_file(dir / "a.txt");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    const std::string count_line =
        std::string(">> ").append(std::to_string(count)).append(" TIMES");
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
  const std::string expected_tail =
      "\nReplacing << a >> with << bb >> in << a.txt >>"
      "\n\nERROR: << No space left on device >> in 'put_a_string' routine.\n"
      "\n(Probably out of disk space.)\n"
      "\nFILE: a.txt was in process but un-modified.\n\n";
  EXPECT_NE(p.out.find(expected_tail), std::string::npos) << p.out;
  EXPECT_EQ(read_file(dir / "a.txt"), input);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace zt::test
