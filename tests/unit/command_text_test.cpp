#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_text.h"

namespace zt::cli {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCommandText : public ::testing::TestWithParam<SplitCase> {};

// Blanks and tabs separate arguments. A quote that begins an argument opens a
// quoted one, which the next quote ends (blank or not behind it) or else the
// end of the text; inside it \" and \\ stand for a quote and a backslash.
// Outside quotes only \" does, and a quote within an argument is an ordinary
// character.
TEST_P(SplitCommandText, GivesTheArguments) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_command_text(c.text), c.args) << "text: [" << c.text << "]";
}

// The C++ literals below escape each backslash and quote once more; the
// comment beside each gives the command text as typed.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandText,
    ::testing::Values(
        SplitCase{"QuotedThenGlued", "\"ab\"cd", {"ab", "cd"}},  // "ab"cd
        SplitCase{"EmptyQuotedIsAnArgument", "\"\"", {""}},      // ""
        SplitCase{"TwoEmptyQuoted", "\"\"\"\"", {"", ""}},       // """"
        SplitCase{"EmptyQuotedAmongOthers", "\"\" x *.TXT", {"", "x", "*.TXT"}},
        SplitCase{"QuotesInsideUnquotedAreOrdinary", "a\"\"b c d", {"a\"\"b", "c", "d"}},
        SplitCase{"ClosingQuoteEndsTheArgument", "\"a\"b c d", {"a", "b", "c", "d"}},
        SplitCase{"QuotedHoldsBlanks", "\"file header\" x *.TXT", {"file header", "x", "*.TXT"}},
        SplitCase{"QuotedHoldsTabs", "\"a\tb\" c", {"a\tb", "c"}},
        // \\x09 unquoted: all five characters stay.
        SplitCase{
            "DoubledBackslashUnquotedStays", "\\\\x09 TAB *.TXT", {"\\\\x09", "TAB", "*.TXT"}},
        // "\\x09": the doubled backslash becomes one.
        SplitCase{"DoubledBackslashQuotedBecomesOne", "\"\\\\x09\" TAB", {"\\x09", "TAB"}},
        SplitCase{"OtherBackslashQuotedStays", "\"C:\\DIR\\x\"", {"C:\\DIR\\x"}},     // "C:\DIR\x"
        SplitCase{"BackslashQuoteUnquoted", "a\\\"b", {"a\"b"}},                      // a\"b
        SplitCase{"BackslashQuoteQuoted", "\"a\\\" b\" c", {"a\" b", "c"}},           // "a\" b" c
        SplitCase{"BackslashBackslashThenClosingQuote", "\"a\\\\\"b", {"a\\", "b"}},  // "a\\"b
        // Unquoted a\\"b: the first backslash stays, the second escapes the quote.
        SplitCase{"UnquotedBackslashBeforeEscapedQuote", "a\\\\\"b", {"a\\\"b"}},
        SplitCase{"UnquotedBackslashAtEnd", "ab\\", {"ab\\"}},
        SplitCase{"UnterminatedQuoteRunsToTheEnd", "\"abc def", {"abc def"}},
        SplitCase{"UnterminatedAfterEscapedQuote", "\"a\\\"", {"a\""}},  // "a\"
        SplitCase{"UnterminatedEndingInBackslash", "\"ab\\", {"ab\\"}},  // "ab\ and the end
        SplitCase{"UnquotedStartingQuoteLater", "a\"b c\"d", {"a\"b", "c\"d"}},
        SplitCase{"TabsAndBlanksSeparate", "a\tb \t c", {"a", "b", "c"}},
        SplitCase{"LeadingAndTrailingBlanks", " \t a b  \t ", {"a", "b"}},
        SplitCase{"EmptyText", "", {}}, SplitCase{"OnlyBlanks", " \t  ", {}},
        SplitCase{"CtrlDStaysOneByte", "old \x04 f", {"old", "\x04", "f"}}),
    [](const ::testing::TestParamInfo<SplitCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zt::cli
