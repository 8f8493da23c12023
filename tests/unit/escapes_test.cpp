/*
 * Tests the decoding of backslash escapes in the search and replacement strings, first on its own
 * and then through whole runs. The decoder tests go through decode, which hands decode_escapes a
 * guarded 256-byte buffer and gathers all that can be checked afterwards. Hex pairs are also
 * compared with a separate reference. The run tests work in a temporary directory on a
 * FaultyPlatform, whose output and call counts show whether a bad string stopped the run before
 * any file was touched.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/escapes.h"
#include "expected_lines.h"
#include "oracles.h"
#include "test_support.h"

namespace zt {
namespace {

using cli::decode_escapes;
using cli::DecodeResult;
using cli::hex_pair_value;
using Status = DecodeResult::Status;
using platform::Call;
using test::line::bad_hex;
using test::line::too_long;

// The decoder's buffer with guard bytes right behind it, so that a write past
// the 256 bytes shows up as a changed guard.
struct Guarded {
  // Starts as all zeros so that decode can tell whether anything was written behind the reported
  // length.
  std::array<uint8_t, 256> buffer{};
  std::array<uint8_t, 64> guard{};
  // The fill value is not zero, so a stray terminating zero just past the buffer is noticed too.
  Guarded() { guard.fill(0xA5); }
  bool guard_intact() const {
    for (uint8_t g : guard)
      if (g != 0xA5) return false;
    return true;
  }
};
// Padding between the two arrays would swallow a short overrun and leave the guard unchanged.
static_assert(offsetof(Guarded, guard) == 256, "guard must follow the buffer directly");

// What one call of the decoder left behind. The length starts at -1, so a decoder that never sets
// it fails the length checks.
struct Decoded {
  DecodeResult result;
  std::string bytes;  // the first `length` bytes of the buffer
  int length = -1;
  bool rest_zero = true;  // every byte behind the length is still zero
  bool guard_intact = true;
  std::string bad_digits;
};

// Runs the decoder on a fresh buffer and copies the results out, since the buffer is gone when
// this returns. Look at length before bytes and rest_zero: if it lies outside 0 to 256, bytes
// stays empty and rest_zero stays true without having been checked.
Decoded decode(const std::string& argument) {
  Guarded g;
  Decoded d;
  d.result = decode_escapes(argument, g.buffer, d.length);
  d.bad_digits = std::string(d.result.bad_digits);
  if (d.length >= 0 && d.length <= 256) {
    d.bytes.assign(reinterpret_cast<const char*>(g.buffer.data()), static_cast<size_t>(d.length));
    for (size_t i = static_cast<size_t>(d.length); i < g.buffer.size(); ++i)
      if (g.buffer[i] != 0) d.rest_zero = false;
  }
  d.guard_intact = g.guard_intact();
  return d;
}

struct DecodeCase {
  const char* name;
  std::string argument;
  std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the case.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeEscapes : public ::testing::TestWithParam<DecodeCase> {};

// The expected length comes from the size of the expected bytes, so a case with a zero byte needs
// the s suffix on its literal; without it the text would end at the zero.
TEST_P(DecodeEscapes, GivesTheBytesAndTheirLength) {
  const DecodeCase& c = GetParam();
  Decoded d = decode(c.argument);
  EXPECT_EQ(d.result.status, Status::ok);
  EXPECT_EQ(d.length, static_cast<int>(c.bytes.size()));
  EXPECT_EQ(d.bytes, c.bytes);
  EXPECT_TRUE(d.rest_zero);
  EXPECT_TRUE(d.guard_intact);
}

using namespace std::string_literals;

// The rules behind the rows: \x or \X with two hex digits gives one byte, a doubled backslash
// gives one, a backslash before another character is dropped, and one at the very end stays. Text
// is read from left to right, so in \\x09 the first two characters become a backslash and x09
// follows as plain text, four bytes in all. Three backslashes are a pair and a trailing one, which
// gives two.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeEscapes,
    ::testing::Values(
        DecodeCase{"HexTab", "\\x09", "\t"}, DecodeCase{"ThreeHexBlanks", "\\x20\\x20\\x20", "   "},
        DecodeCase{"HexLowerLower", "\\x5e", "^"}, DecodeCase{"HexLowerUpper", "\\x5E", "^"},
        DecodeCase{"HexUpperXLower", "\\X5e", "^"}, DecodeCase{"HexUpperXUpper", "\\X5E", "^"},
        DecodeCase{"HexAmongText", "a\\x41b\\x42", "aAbB"},
        DecodeCase{"HexHighByte", "\\xff\\x80\\xC3", "\xff\x80\xc3"},
        DecodeCase{"DoubledBackslashIsOne", "\\\\", "\\"},
        DecodeCase{"DoubledBackslashMakesHexLiteral", "\\\\x09", "\\x09"},
        DecodeCase{"BackslashBeforeLetterDropped", "\\n", "n"},
        DecodeCase{"BackslashKeepsCase", "\\N\\T", "NT"},
        DecodeCase{"BackslashInPathDropped", "C:\\DIR", "C:DIR"},
        DecodeCase{"BackslashBeforeQuoteDigitBlank", "\\\"\\1\\ ", "\"1 "},
        DecodeCase{"HexZeroCounted", "\\x00", "\0"s},
        DecodeCase{"HexZeroInside", "a\\x00b", "a\0b"s},
        DecodeCase{"HighBytesUnchanged", "\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff"},
        DecodeCase{"CtrlDIsOneByte", "\x04", "\x04"},
        DecodeCase{"TrailingBackslashIsOneBackslash", "ab\\", "ab\\"},
        DecodeCase{"LoneBackslash", "\\", "\\"}, DecodeCase{"ThreeBackslashes", "\\\\\\", "\\\\"},
        DecodeCase{"Empty", "", ""},
        DecodeCase{"ExactlyTheLimitPlain", std::string(256, 'z'), std::string(256, 'z')},
        DecodeCase{"ExactlyTheLimitByHex",
                   [] {
                     // 1024 typed characters give 256 bytes: the limit applies to the decoded
                     // bytes and not to the length of the argument.
                     std::string s;
                     for (int i = 0; i < 256; ++i) s += "\\x41";
                     return s;
                   }(),
                   std::string(256, 'A')},
        DecodeCase{"LimitEndingInTrailingBackslash", std::string(255, 'z') + "\\",
                   std::string(255, 'z') + "\\"}),
    [](const ::testing::TestParamInfo<DecodeCase>& param_info) {
      // GoogleTest builds the test's name from this, so the names must be unique and free of
      // blanks and punctuation.
      return std::string(param_info.param.name);
    });

TEST(DecodeEscapesBytes, EveryByteValueTypedPlainComesThrough) {
  // Bytes 1 to 255 as typed; the backslash doubled so that it stands for itself.
  std::string want;
  // Zero is left out because a command argument cannot hold it as typed; the next test reaches it
  // by escape.
  for (int b = 1; b <= 255; ++b) want.push_back(static_cast<char>(b));
  Decoded d = decode(test::as_argument(want, test::Spelling::typed));
  ASSERT_EQ(d.result.status, Status::ok);
  EXPECT_EQ(d.length, 255);
  EXPECT_EQ(d.bytes, want);
}

// Parity picks the case of the digits and divisibility by three the case of the x, so all four
// mixtures occur. For example 171 is odd and a multiple of three, which gives \Xab. The 256
// results fill the buffer exactly, so one byte too many would hit the guard.
TEST(DecodeEscapesBytes, EveryByteValueByHexInBothCases) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  std::string arg, want;
  for (int b = 0; b <= 255; ++b) {
    const char* digits = (b % 2 == 0) ? kUpper : kLower;
    arg += (b % 3 == 0) ? "\\X" : "\\x";
    // The high four bits come first: 171 gives digit 10 and then digit 11.
    arg.push_back(digits[b >> 4]);
    arg.push_back(digits[b & 15]);
    want.push_back(static_cast<char>(b));
  }
  Decoded d = decode(arg);
  ASSERT_EQ(d.result.status, Status::ok);
  EXPECT_EQ(d.length, 256);
  EXPECT_EQ(d.bytes, want);
  EXPECT_TRUE(d.guard_intact);
}

struct BadHexCase {
  const char* name;
  std::string argument;
  std::string shown;  // the characters after the x, as typed
};

void PrintTo(const BadHexCase& c, std::ostream* os) { *os << c.name; }

class DecodeBadHex : public ::testing::TestWithParam<BadHexCase> {};

// Only the status, the reported characters and the guard are checked; the length and the bytes
// decoded before the bad escape are left open.
TEST_P(DecodeBadHex, StopsWithTheCharactersThatFollowTheX) {
  const BadHexCase& c = GetParam();
  Decoded d = decode(c.argument);
  EXPECT_EQ(d.result.status, Status::bad_hex);
  EXPECT_EQ(d.bad_digits, c.shown);
  EXPECT_TRUE(d.guard_intact);
}

// At most two characters after the x are reported, and fewer if the argument ends sooner, down to
// none. The last row has a full buffer before its bad escape and still expects bad_hex, so the
// digits must be judged before the room is.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBadHex,
    ::testing::Values(
        BadHexCase{"SecondNotHex", "\\x5g", "5g"}, BadHexCase{"FirstNotHex", "\\xg5", "g5"},
        BadHexCase{"UpperXKeptAsTyped", "\\X5G", "5G"},
        BadHexCase{"LowerCaseNotUpperCased", "ab\\xzz", "zz"},
        BadHexCase{"BlankAfterX", "\\x 1", " 1"}, BadHexCase{"SignAfterX", "\\x-1", "-1"},
        BadHexCase{"HighBytesAreNotHex", "\\x\xc3\xa9", "\xc3\xa9"},
        BadHexCase{"HighByteSecond", "\\xA\xe1", "A\xe1"}, BadHexCase{"XAtTheEnd", "abc\\x", ""},
        BadHexCase{"OneDigitAtTheEnd", "\\xA", "A"}, BadHexCase{"OneBadCharAtTheEnd", "\\x@", "@"},
        BadHexCase{"AfterAGoodEscape", "\\x41\\x4", "4"},
        BadHexCase{"AtTheLimit", std::string(256, 'z') + "\\x5g", "5g"}),
    [](const ::testing::TestParamInfo<BadHexCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Each argument needs at least a 257th byte, in a different way: by a plain character, by a good
// escape, by a trailing backslash, or by far more than fits.
TEST(DecodeEscapesLimit, OneByteOverTheLimitIsRefusedWithoutWritingPastTheBuffer) {
  const std::vector<std::string> too_long = {
      std::string(257, 'z'),
      std::string(256, 'z') + "\\x41",
      std::string(256, 'z') + "\\",
      std::string(10000, 'q'),
      [] {
        std::string s;
        for (int i = 0; i < 2500; ++i) s += "\\xFF";
        return s;
      }(),
  };
  for (const auto& arg : too_long) {
    SCOPED_TRACE("argument of " + std::to_string(arg.size()) + " characters");
    Decoded d = decode(arg);
    EXPECT_EQ(d.result.status, Status::too_long);
    // The length must stay within the buffer even on refusal, so that a caller using it cannot
    // read past the end.
    EXPECT_LE(d.length, 256);
    EXPECT_GE(d.length, 0);
    EXPECT_TRUE(d.guard_intact);
  }
}

// Tries all 65536 pairs. Where char is signed, bytes from 128 up are negative here, which would
// upset a table lookup that used them directly as an index.
TEST(HexPairValue, EveryPairOfCharacters) {
  long mismatches = 0;
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      char pair[2] = {static_cast<char>(hi), static_cast<char>(lo)};
      int want = test::reference_hex_pair(std::string_view(pair, 2));
      int got = hex_pair_value(std::string_view(pair, 2));
      // Each mismatch is counted but only the first five are printed, so a broken decoder does not
      // flood the log; the final check still fails on the total.
      if (got != want && ++mismatches <= 5)
        ADD_FAILURE() << "pair 0x" << std::hex << hi << " 0x" << lo << ": got " << std::dec << got
                      << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Valid pairs give 0 to 255 and -1 means there is no value. Since "00" gives 0, a caller must test
// for a negative result and not for zero.
TEST(HexPairValue, NamedValuesAndShortInput) {
  EXPECT_EQ(hex_pair_value("5e"), 0x5E);
  EXPECT_EQ(hex_pair_value("Ff"), 255);
  EXPECT_EQ(hex_pair_value("00"), 0);
  EXPECT_EQ(hex_pair_value("a0"), 0xA0);  // first digit is the high one
  EXPECT_EQ(hex_pair_value("0a"), 0x0A);
  EXPECT_EQ(hex_pair_value("5e9"), 0x5E);  // only two characters count
  EXPECT_EQ(hex_pair_value(""), -1);
  EXPECT_EQ(hex_pair_value("5"), -1);
}

// --- the front end in-process: a bad string ends the run before any file ---

struct BadStringRun {
  const char* name;
  std::string old_arg;
  std::string new_arg;
  std::string output;
};

// Names the case in failure messages, since some arguments are thousands of characters long.
void PrintTo(const BadStringRun& c, std::ostream* os) { *os << c.name; }

class BadStringEndsTheRun : public ::testing::TestWithParam<BadStringRun> {};

// The expected output is the whole screen, so a summary or a second error line behind the first
// would fail the case.
TEST_P(BadStringEndsTheRun, BeforeAnyFileIsOpened) {
  const BadStringRun& c = GetParam();
  test::TempDir dir;
  const std::string content = "some text with a tab\there and ^ there";
  test::write_file(dir / "a.txt", content);
  platform::FaultyPlatform p;
  // The file is given both by name and by wildcard, so a run that went on would show up as an open
  // or as a directory listing.
  cli::Outcome o = test::run_in(dir.path(), p, {c.old_arg, c.new_arg, "a.txt", "*.txt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.interrupted);
  EXPECT_EQ(p.out, c.output);
  // Nothing was listed, opened or created.
  EXPECT_EQ(p.calls(Call::open_read), 0);
  EXPECT_EQ(p.calls(Call::list_directory), 0);
  EXPECT_EQ(p.total_calls(), 0);
  EXPECT_EQ(test::read_file(dir / "a.txt"), content);
  // Also shows that no temporary file was left beside the input.
  EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

// The search string is judged completely before the replacement, so its error wins whichever kind
// it is: a bad escape there hides an overlong replacement, and an overlong search string hides a
// bad escape in the replacement. The row with a% makes sure that a percent sign in the reported
// characters is printed as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, BadStringEndsTheRun,
    ::testing::Values(
        BadStringRun{"BadSearch", "\\x5g", "x", bad_hex("5g")},
        BadStringRun{"BadReplacement", "a", "\\xg5", bad_hex("g5")},
        BadStringRun{"BothBadOnlyTheFirstIsReported", "\\x5g", "\\xZZ", bad_hex("5g")},
        BadStringRun{"BadSearchBeforeLongReplacement", "\\xq1", std::string(300, 'n'),
                     bad_hex("q1")},
        BadStringRun{"LongSearchBeforeBadReplacement", std::string(300, 'o'), "\\x5g",
                     too_long("<old string>")},
        BadStringRun{"XAtTheEndShowsNothing", "tab\\x", "x", bad_hex("")},
        BadStringRun{"OneDigitAtTheEnd", "\\xA", "x", bad_hex("A")},
        BadStringRun{"CharactersShownAsTyped", "\\Xa%", "x", bad_hex("a%")},
        BadStringRun{"SearchTooLong", std::string(257, 'o'), "x", too_long("<old string>")},
        BadStringRun{"ReplacementTooLong", "a", std::string(257, 'n'), too_long("<new string>")},
        BadStringRun{"TenThousandBytes", std::string(10000, 'o'), std::string(10000, 'n'),
                     too_long("<old string>")}),
    [](const ::testing::TestParamInfo<BadStringRun>& param_info) {
      return std::string(param_info.param.name);
    });

// Both strings decode to 256 bytes, the search string from 1024 typed characters. The brackets
// around the text show that exactly those bytes were replaced.
TEST(FrontEnd, StringsOfExactlyTheLimitAreUsed) {
  test::TempDir dir;
  std::string old_arg;
  for (int i = 0; i < 256; ++i) old_arg += "\\x41";
  test::write_file(dir / "a.txt", "<" + std::string(256, 'A') + ">");
  platform::FaultyPlatform p;
  cli::Outcome o = test::run_in(dir.path(), p, {old_arg, std::string(256, 'b'), "a.txt"});
  EXPECT_EQ(o.status, 0) << p.out;
  EXPECT_EQ(test::read_file(dir / "a.txt"), "<" + std::string(256, 'b') + ">");
}

// Deletion is chosen by the argument as typed, before decoding. After decoding, the plain byte and
// its escape would be the same and could no longer be told apart.
TEST(FrontEnd, OnlyCtrlDTypedAsItIsSelectsDeletion) {
  {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "a-b-c");
    platform::FaultyPlatform p;
    cli::Outcome o = test::run_in(dir.path(), p, {"-", "\x04", "a.txt"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(test::read_file(dir / "a.txt"), "abc");
    // The count is of files, so two deletions in one file give 1.
    EXPECT_NE(p.out.find("<< - >> deleted in << 1 >> files"), std::string::npos) << p.out;
  }
  {
    // The same byte by escape is a replacement like any other.
    test::TempDir dir;
    test::write_file(dir / "a.txt", "a-b-c");
    platform::FaultyPlatform p;
    cli::Outcome o = test::run_in(dir.path(), p, {"-", "\\x04", "a.txt"});
    EXPECT_EQ(o.status, 0);
    // The literal is split because a C++ hex escape takes every hex digit that follows, and the b
    // or c would become part of it.
    EXPECT_EQ(test::read_file(dir / "a.txt"),
              "a\x04"
              "b\x04"
              "c");
    // The summary shows the replacement as it was typed, not the byte it stands for.
    EXPECT_NE(p.out.find("<< - >> replaced with << \\x04 >> in << 1 >> files"), std::string::npos)
        << p.out;
  }
}

}  // namespace
}  // namespace zt
