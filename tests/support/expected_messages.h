// The refusal messages of a bad search or replacement string, written out
// from their description, for the tests of the unit and of the process.
#pragma once

#include <string>

namespace zt::test {

inline std::string bad_hex_message(const std::string& shown) {
  return "\n\nBAD HEX VALUE ENTERED -->  " + shown +
         "\n\nSyntax example: ZT \\x5e A MYFILE.TXT\n\n"
         " This changes hex 5E to an ASCII 'A' in the file MYFILE.TXT.\n"
         " You may mix ASCII characters with hex values but be sure to\n"
         " use the \\x## syntax where ## is the hex number.";
}

inline std::string too_long_message(const std::string& which) {
  return "\n\nSTRING TOO LONG ENTERED -->  " + which +
         "\n\n A string may hold at most 256 bytes once its \\x## escapes are decoded.";
}

}  // namespace zt::test
