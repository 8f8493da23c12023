/*
 * Turns a typed argument into raw bytes in one pass from left to right, and words the error when
 * that pass stopped early. The pass ends at the first fault and leaves its kind in the result,
 * which print_refusal reads. The bad digits are a view into the argument, so the argument must
 * outlive the result.
 */
#include "cli/escapes.h"

#include "report/messages.h"
#include "search/ascii.h"

namespace zt::cli {

int hex_pair_value(std::string_view digits) {
  if (digits.size() < 2) return -1;
  int high = ascii::hex_value(static_cast<unsigned char>(digits[0]));
  int low = ascii::hex_value(static_cast<unsigned char>(digits[1]));
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

DecodeResult decode_escapes(std::string_view argument, std::array<uint8_t, 256>& buffer,
                            int& length) {
  DecodeResult result;
  size_t out = 0;
  length = 0;
  auto append = [&](uint8_t b) {
    if (out >= buffer.size()) return false;
    buffer[out++] = b;
    return true;
  };
  size_t i = 0;
  while (i < argument.size()) {
    auto ch = static_cast<uint8_t>(argument[i]);
    uint8_t byte = ch;
    size_t step = 1;
    if (ch == '\\') {
      if (i + 1 >= argument.size()) {
        // A backslash that ends the argument stands for itself.
        byte = '\\';
      } else {
        char next = argument[i + 1];
        if (next == 'x' || next == 'X') {
          // At least the x is there, so i + 2 is at most the size and substr cannot throw. Near
          // the end it gives fewer than two characters: `\x4` gives "4", which is refused.
          std::string_view digits = argument.substr(i + 2, 2);
          int value = hex_pair_value(digits);
          if (value < 0) {
            result.status = DecodeResult::Status::bad_hex;
            result.bad_digits = digits;
            length = static_cast<int>(out);
            return result;
          }
          // `\x41` gives 4 * 16 + 1 = 65 and moves on by four characters.
          byte = static_cast<uint8_t>(value);
          step = 4;
        } else {
          byte = static_cast<uint8_t>(next);
          step = 2;
        }
      }
    }
    // Exactly 256 bytes still fit; only a 257th is refused, with length left at 256.
    if (!append(byte)) {
      result.status = DecodeResult::Status::too_long;
      length = static_cast<int>(out);
      return result;
    }
    i += step;
  }
  length = static_cast<int>(out);
  return result;
}

bool print_refusal(report::Console& console, const DecodeResult& decoded, const char* name) {
  using S = DecodeResult::Status;
  if (decoded.status == S::bad_hex) {
    auto digit = [&](size_t i) {
      return i < decoded.bad_digits.size() ? report::Arg::character(decoded.bad_digits[i])
                                           : report::Arg::none();
    };
    console.error(report::msg::kBadHex, {digit(0), digit(1)});
    return true;
  }
  if (decoded.status == S::too_long) {
    console.error(report::msg::kTooLong, {name});
    return true;
  }
  return false;
}

}  // namespace zt::cli
