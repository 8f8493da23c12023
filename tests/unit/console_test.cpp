/*
 * Checks the exact bytes of the program's messages and the moment they reach the output. The
 * format tests expand a text with a list of arguments, and the path tests check how a file is
 * named in a diff header, both by comparing returned strings. The console tests print through a
 * Console built on a FaultyPlatform, whose `out` collects what has been written so far. Comparing
 * `out` between prints and flushes tells text still held back from text already written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "faulty_platform.h"
#include "report/console.h"

namespace zt::report {
namespace {

using namespace std::string_literals;

TEST(Format, ExpandsTheFourConversions) {
  EXPECT_EQ(format("<< %s >> in << %d >> files", {"old", Arg::number(3)}),
            "<< old >> in << 3 >> files");
  EXPECT_EQ(
      format("%d|%d|%d", {Arg::number(0), Arg::number(-42), Arg::number(INT64_C(5000000000))}),
      "0|-42|5000000000");
  // The largest 64-bit unsigned value: passed through a signed type it would come out as -1.
  EXPECT_EQ(format(" %lu %s", {Arg::count(UINT64_C(18446744073709551615)), "TIMES"}),
            " 18446744073709551615 TIMES");
  EXPECT_EQ(format(" %lu %s", {Arg::count(1), "TIME"}), " 1 TIME");
  EXPECT_EQ(format("-->  %c%c.", {Arg::character('5'), Arg::character('g')}), "-->  5g.");
  // Where char is signed this byte is negative, yet it must come out as the same single byte.
  EXPECT_EQ(format("[%c]", {Arg::character('\xe9')}), "[\xe9]");
  EXPECT_EQ(format("[%s]", {std::string("a\0b", 3)}), "[a\0b]"s);  // texts may hold any byte
}

TEST(Format, TheNoneCharacterPrintsNothing) {
  // Each %c still uses up its own argument, so only the character is missing and the text around
  // it stays.
  EXPECT_EQ(format("-->  %c%c\n", {Arg::none(), Arg::none()}), "-->  \n");
  EXPECT_EQ(format("-->  %c%c\n", {Arg::character('A'), Arg::none()}), "-->  A\n");
}

TEST(Format, ValuesAreNeverExpandedAgain) {
  // A pattern or string typed with % signs is shown as typed.
  EXPECT_EQ(format("< %s > %d", {"100%d %s %c %lu", Arg::number(7)}), "< 100%d %s %c %lu > 7");
}

TEST(Format, TextWithoutConversionsIsCopied) {
  const std::string plain = "\r" + std::string(55, ' ') + "\nline\\x09 \"q\"";
  EXPECT_EQ(format(plain, {}), plain);
  // A lone % at the end has no letter behind it and is copied as it stands.
  EXPECT_EQ(format("ends in %", {}), "ends in %");
}

TEST(DiffPath, NamesTheFileAsTypedWithoutWhatDoesNotChangeWhichFile) {
  const struct {
    const char* path;
    const char* named;
  } cases[] = {
      {"a.c", "a/a.c"},
      {"./a.c", "a/a.c"},
      {"././a.c", "a/a.c"},
      {".//a.c", "a/a.c"},
      {"./src//lib/./a.c", "a/src/lib/a.c"},
      {"/tmp/a.c", "a/tmp/a.c"},       // as git's diffs name an absolute path
      {"../up/a.c", "a/../up/a.c"},    // a link may lead anywhere: kept
      {"..a/.b/a.c", "a/..a/.b/a.c"},  // names that only start with dots
  };
  for (const auto& c : cases) EXPECT_EQ(diff_path("a/", c.path), c.named) << c.path;
  EXPECT_EQ(diff_path("b/", "./x y/a b.c"), "b/x y/a b.c") << "a blank alone is not quoted";
  // A name with a blank is left unquoted and needs the tab to mark its end; one holding a tab is
  // quoted, so its closing quote does that.
  EXPECT_TRUE(diff_path_ends_with_tab("./x y/a.c"));
  EXPECT_FALSE(diff_path_ends_with_tab("x\ty/a.c"));
  // Quoting writes bytes outside printable ASCII as three octal digits: e9 becomes \351, 7f
  // becomes \177. The ./ and the doubled slash are still dropped first.
  EXPECT_EQ(diff_path("a/", ".//d\xe9j\xc3\xa0/\t\"\\\x7f.c"),
            "\"a/d\\351j\\303\\240/\\t\\\"\\\\\\177.c\"");
}

TEST(Console, NotATerminalHoldsEverythingUntilFlush) {
  platform::FaultyPlatform p;
  p.terminal = false;
  Console c(p);
  c.print("\nProcessing file pattern < %s >.", {"*.TXT"});
  c.print("\nline one\nline two\n");
  EXPECT_EQ(p.out, "");
  c.flush();
  EXPECT_EQ(p.out, "\nProcessing file pattern < *.TXT >.\nline one\nline two\n");
  c.flush();  // nothing pending: nothing more written
  EXPECT_EQ(p.out, "\nProcessing file pattern < *.TXT >.\nline one\nline two\n");
}

TEST(Console, NotATerminalWritesOutAt64KiB) {
  platform::FaultyPlatform p;
  Console c(p);
  // One byte short of 65536, so the line feed printed next fills the block exactly and it goes out
  // without a flush.
  const std::string almost(64 * 1024 - 1, 'x');
  c.print(almost);
  EXPECT_EQ(p.out, "") << "written before the block was full";
  c.print("\n");
  EXPECT_EQ(p.out, almost + "\n");
  c.print("tail");
  EXPECT_EQ(p.out, almost + "\n");
  c.flush();
  EXPECT_EQ(p.out, almost + "\ntail");
}

TEST(Console, TerminalIsLineBuffered) {
  platform::FaultyPlatform p;
  p.terminal = true;
  Console c(p);
  c.print(std::string(24, ' ') + "<< PRESS ANY KEY FOR USAGE >>");
  EXPECT_EQ(p.out, "") << "a line without its line end shows only on flush";
  // The line feed at the start lets out everything pending, including the text behind it that has
  // no line end yet.
  c.print("\nProcessing file pattern < %s >.", {"A"});
  EXPECT_EQ(p.out,
            std::string(24, ' ') + "<< PRESS ANY KEY FOR USAGE >>\nProcessing file pattern < A >.");
  c.print(" more");
  c.flush();
  EXPECT_EQ(p.out, std::string(24, ' ') +
                       "<< PRESS ANY KEY FOR USAGE >>\nProcessing file pattern < A >. more");
}

TEST(Console, LineFeedsAreWrittenWithoutCarriageReturns) {
  platform::FaultyPlatform p;
  Console c(p);
  c.print("\n\na\nb\n");
  c.flush();
  EXPECT_EQ(p.out, "\n\na\nb\n");
}

TEST(Console, OnlyAnErrorLineMarksTheRunAsFailed) {
  platform::FaultyPlatform p;
  Console c(p);
  // The same wording style printed with print() must leave the mark unset; only error() sets it.
  c.print("\nFILE: %s was in process but un-modified.\n\n", {"a"});
  EXPECT_FALSE(c.error_printed());
  c.error("\n\nERROR: << %s >> while reading %s.\n\n", {"unknown error", "a"});
  EXPECT_TRUE(c.error_printed());
  c.flush();
  EXPECT_EQ(p.out,
            "\nFILE: a was in process but un-modified.\n\n"
            "\n\nERROR: << unknown error >> while reading a.\n\n");
}

}  // namespace
}  // namespace zt::report
