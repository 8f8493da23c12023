// `ascii`: byte classes and case of ASCII alone, whatever the locale; every
// byte outside ASCII is of no class and keeps its case.
#pragma once

namespace zt::ascii {

constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

constexpr unsigned char to_lower(unsigned char c) {
  return is_upper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
constexpr unsigned char to_upper(unsigned char c) {
  return is_lower(c) ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// `hex_value`: the value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  const unsigned char lower = to_lower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}
constexpr bool is_xdigit(unsigned char c) { return hex_value(c) >= 0; }

}  // namespace zt::ascii
