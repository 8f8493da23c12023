// Decoding of the search and replacement strings: `\x##` gives any byte,
// a backslash before any other character gives that character.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "report/console.h"

namespace zt::cli {

// The byte that two hexadecimal digits spell (the first one high), or -1 when
// fewer than two characters are given or either is not a hexadecimal digit.
int hex_pair_value(std::string_view digits);

struct DecodeResult {
  enum class Status { ok, bad_hex, too_long };
  Status status = Status::ok;
  // bad_hex: the characters after the x as typed (0 to 2 of them).
  std::string_view bad_digits;
};

// Decodes `argument` into `buffer` (which the caller has zero-filled) and
// sets `length`. Never writes past the buffer: an argument that decodes to
// more than its size stops with too_long.
DecodeResult decode_escapes(std::string_view argument, std::array<uint8_t, 256>& buffer,
                            int& length);

// Prints the refusal of a string that did not decode (its bad \x## escape,
// or its length over 256 bytes, naming it as `name`) as an error line of
// `console`; false when there is nothing to refuse.
bool print_refusal(report::Console& console, const DecodeResult& decoded, const char* name);

}  // namespace zt::cli
