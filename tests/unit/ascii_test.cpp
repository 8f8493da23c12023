// The ASCII byte classes of search/ascii.h against the C library's in the
// "C" locale, every byte value: they must agree on each, whatever the byte.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

#include "search/ascii.h"

namespace zt::ascii {
namespace {

TEST(Ascii, EveryByteAsTheCLocaleClassifiesIt) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(is_upper(c), std::isupper(c) != 0);
    EXPECT_EQ(is_lower(c), std::islower(c) != 0);
    EXPECT_EQ(is_digit(c), std::isdigit(c) != 0);
    EXPECT_EQ(is_alpha(c), std::isalpha(c) != 0);
    EXPECT_EQ(is_alnum(c), std::isalnum(c) != 0);
    EXPECT_EQ(is_xdigit(c), std::isxdigit(c) != 0);
    EXPECT_EQ(to_lower(c), std::tolower(c));
    EXPECT_EQ(to_upper(c), std::toupper(c));
    const int value = std::isxdigit(c) != 0
                          ? static_cast<int>(std::strtol(
                                std::string(1, static_cast<char>(c)).c_str(), nullptr, 16))
                          : -1;
    EXPECT_EQ(hex_value(c), value);
  }
}

}  // namespace
}  // namespace zt::ascii
