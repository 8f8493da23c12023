// Plain, obviously right versions of what the command computes, written once
// for every test and fuzz target that checks the command against them: the
// replace-all of a file's bytes, the match of a name against a pattern's last
// component, the value of a \x## escape, and the spelling of any bytes as an
// argument. Header only and
// without the test framework, so that the fuzz targets can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zt::test {

struct Replaced {
  std::string bytes;   // the file's bytes afterwards
  uint64_t count = 0;  // the occurrences replaced
};

// Every occurrence of `from` in `in`, leftmost first and without overlap,
// replaced by `to`; the search goes on behind each occurrence, so a
// replacement is never searched again. An empty `from` matches nothing.
inline Replaced naive_replace_all(std::string_view in, std::string_view from, std::string_view to) {
  Replaced r;
  if (from.empty()) {
    r.bytes = in;
    return r;
  }
  r.bytes.reserve(in.size());
  size_t i = 0;
  for (size_t m; (m = in.find(from, i)) != std::string_view::npos; i = m + from.size()) {
    r.bytes.append(in.substr(i, m - i));
    r.bytes.append(to);
    ++r.count;
  }
  r.bytes.append(in.substr(i));
  return r;
}

// Whether `name` matches the last component of a pattern: '*' stands for
// any run of bytes (none included), '?' for exactly one byte, every other
// byte for itself, and the ASCII letters a-z and A-Z match without regard to
// case (no other byte is folded). Memoised, so a few hundred bytes each are
// cheap.
inline bool reference_wildcard_match(std::string_view pattern, std::string_view name) {
  auto fold = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  };
  const size_t columns = name.size() + 1;
  std::vector<signed char> memo((pattern.size() + 1) * columns, -1);  // -1: not known yet
  auto match = [&](auto& self, size_t pi, size_t ni) -> bool {
    signed char& known = memo[pi * columns + ni];
    if (known >= 0) return known != 0;
    bool r;
    if (pi == pattern.size())
      r = ni == name.size();
    else if (pattern[pi] == '*')
      r = self(self, pi + 1, ni) || (ni < name.size() && self(self, pi, ni + 1));
    else if (ni == name.size())
      r = false;
    else
      r = (pattern[pi] == '?' || fold(pattern[pi]) == fold(name[ni])) && self(self, pi + 1, ni + 1);
    known = r ? 1 : 0;
    return r;
  };
  return match(match, 0, 0);
}

// The value of two hex digits (exactly 0-9, A-F and a-f, the first one the
// high one), or -1 when `digits` is shorter or holds anything else.
inline int reference_hex_pair(std::string_view digits) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (digits.size() < 2) return -1;
  const int hi = digit(digits[0]);
  const int lo = digit(digits[1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// How as_argument spells the bytes.
enum class Spelling {
  hex_upper,  // every byte as \x## with upper-case digits: "\x5E"
  hex_lower,  // every byte as \x## with lower-case digits: "\x5e"
  typed,      // every byte as itself, but a backslash doubled and a zero
              // byte (which no argument can hold) as \x00; a replacement that
              // is the one byte 0x04 typed so asks for deletion instead
};

// `bytes` written as a search or replacement argument that the command
// decodes back to exactly those bytes.
inline std::string as_argument(std::string_view bytes, Spelling spelling = Spelling::hex_upper) {
  const char* digits = spelling == Spelling::hex_lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (spelling == Spelling::typed && u != 0) {
      if (c == '\\') out += '\\';
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

}  // namespace zt::test
