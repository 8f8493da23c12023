// The ignore rules' glob as it was first written: a recursive backtracking
// matcher, kept as the reference that the bounded one (ignore_glob_match in
// src/ignore/gitignore.cpp) is checked against. Its recursion is as deep as
// the pattern has `*` runs, so it is only ever given short patterns. Header
// only and without the test framework, so that the fuzz targets can use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "search/ascii.h"

namespace zt::test {

namespace recursive_glob_detail {

using ascii::is_alnum;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_lower;
using ascii::is_upper;
using ascii::to_lower;
using ascii::to_upper;

// `star_tries` jumps straight to the next equal text byte only when the byte after the stars is
// none of these; the special ones have to be tried through `run`.
inline bool is_glob_special(unsigned char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// `[:name:]`: 1 `c` is of the class, 0 it is not, -1 no such class.
inline int in_class(std::string_view name, unsigned char c, bool fold) {
  if (name == "alnum") return is_alnum(c);
  if (name == "alpha") return is_alpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return is_digit(c);
  if (name == "graph") return c > 0x20 && c < 0x7f;
  if (name == "lower") return is_lower(c);
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") return c > 0x20 && c < 0x7f && !is_alnum(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  // With `fold` the text byte arrives already in lower case, so 'A' comes in as 'a'; without the
  // second test `[[:upper:]]` would match no letter at all.
  if (name == "upper") return is_upper(c) || (fold && is_lower(c));
  if (name == "xdigit") return ascii::is_xdigit(c);
  return -1;
}

// How a failure travels out through nested stars: kNoMatch lets the calling star try its next
// start, while the other two failures cut retries short.
enum class Outcome {
  kMatch,
  kNoMatch,
  kNever,        // no way to match from here on: stop every retry
  kNextSegment,  // a `*` cannot reach past '/': only an enclosing `**` may retry
};

// Holds views only, so pattern and text must outlive it. `run` walks both in step and recurses
// through `star` and `star_tries` for each start a star may take. `star` and `bracket` move the
// caller's `pi` to the last pattern byte they used, because the loop in `run` then steps past it.
class Glob {
 public:
  Glob(std::string_view pattern, std::string_view text, bool pathname, bool fold)
      : pat_(pattern), txt_(text), pathname_(pathname), fold_(fold) {}

  Outcome run(std::size_t pi, std::size_t ti) const {
    for (; pi < pat_.size(); ++pi, ++ti) {
      const unsigned char pc = byte(pat_, pi);
      // A later start of an enclosing star would leave even less text, so this ends all retries.
      if (ti == txt_.size() && pc != '*') return Outcome::kNever;
      const unsigned char tc = ti < txt_.size() ? fold(byte(txt_, ti)) : 0;
      switch (pc) {
        case '\\':
          if (++pi == pat_.size() || tc != byte(pat_, pi)) return Outcome::kNoMatch;
          break;
        case '?':
          if (pathname_ && tc == '/') return Outcome::kNoMatch;
          break;
        case '*': {
          const std::optional<Outcome> done = star(pi, ti);
          if (done) return *done;
          break;
        }
        case '[': {
          const int hit = bracket(pi, tc);
          if (hit < 0) return Outcome::kNever;
          // The slash test is needed for negated sets: `[!a]` would otherwise match '/' in
          // pathname mode.
          if (hit == 0 || (pathname_ && tc == '/')) return Outcome::kNoMatch;
          break;
        }
        default:
          if (tc != fold(pc)) return Outcome::kNoMatch;
      }
    }
    // Text left over is only kNoMatch, since an enclosing star that starts later may still use it
    // up.
    return ti == txt_.size() ? Outcome::kMatch : Outcome::kNoMatch;
  }

 private:
  static unsigned char byte(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  }
  unsigned char fold(unsigned char c) const { return fold_ ? to_lower(c) : c; }
  unsigned char pat_at(std::size_t i) const { return i < pat_.size() ? byte(pat_, i) : 0; }

  std::optional<Outcome> star(std::size_t& pi, std::size_t& ti) const {
    const std::size_t first = pi;
    while (pat_at(pi + 1) == '*') ++pi;
    const std::size_t rest = pi + 1;
    bool cross = !pathname_;
    const bool alone = first == 0 || pat_[first - 1] == '/';
    const bool closed = rest == pat_.size() || pat_at(rest) == '/' ||
                        (pat_at(rest) == '\\' && pat_at(rest + 1) == '/');
    if (pathname_ && pi > first && alone && closed) {
      if (pat_at(rest) == '/' && run(rest + 1, ti) == Outcome::kMatch) return Outcome::kMatch;
      cross = true;
    }
    if (rest == pat_.size()) {
      if (!cross && txt_.find('/', ti) != std::string_view::npos) return Outcome::kNoMatch;
      return Outcome::kMatch;
    }
    if (!cross && pat_at(rest) == '/') {
      const std::size_t slash = txt_.find('/', ti);
      if (slash == std::string_view::npos) return Outcome::kNoMatch;
      pi = rest;
      ti = slash;
      return std::nullopt;
    }
    return star_tries(rest, ti, cross);
  }

  // Tries the pattern from `rest` at each text position from `ti` on, the shortest span first.
  // Without `cross` it gives up at the first slash.
  Outcome star_tries(std::size_t rest, std::size_t ti, bool cross) const {
    const unsigned char next = pat_at(rest);
    const bool literal_next = !is_glob_special(next);
    const unsigned char want = fold(next);
    for (; ti < txt_.size(); ++ti) {
      if (literal_next) {
        while (ti < txt_.size() && (cross || txt_[ti] != '/') && fold(byte(txt_, ti)) != want) {
          ++ti;
        }
        if (ti == txt_.size() || fold(byte(txt_, ti)) != want) return Outcome::kNoMatch;
      }
      const Outcome r = run(rest, ti);
      if (r != Outcome::kNoMatch) {
        // kMatch and kNever are final; kNextSegment came from an inner `*` stuck at a slash, which
        // a star that crosses slashes can pass by starting later.
        if (!cross || r != Outcome::kNextSegment) return r;
      } else if (!cross && txt_[ti] == '/') {
        return Outcome::kNextSegment;
      }
    }
    return Outcome::kNever;
  }

  // Gives 1 for a hit, 0 for none and -1 for a malformed set, and leaves `pi` on the closing ']'.
  // The end is tested only after a first member, so `[]a]` holds ']' and 'a'.
  int bracket(std::size_t& pi, unsigned char tc) const {
    unsigned char c = pat_at(++pi);
    const bool negated = c == '!' || c == '^';
    if (negated) c = pat_at(++pi);
    unsigned char prev = 0;
    bool hit = false;
    for (;;) {
      if (pi >= pat_.size()) return -1;
      if (c == '\\') {
        c = pat_at(++pi);
        if (pi >= pat_.size()) return -1;
        hit = hit || tc == c;
      } else if (c == '-' && prev != 0 && pi + 1 < pat_.size() && pat_[pi + 1] != ']') {
        c = pat_at(++pi);
        if (c == '\\') {
          c = pat_at(++pi);
          if (pi >= pat_.size()) return -1;
        }
        // The text byte is in lower case under `fold`, so the range is tested with its upper case
        // too: 'b' is in `[A-Z]` through 'B'.
        const unsigned char up = fold_ ? to_upper(tc) : tc;
        hit = hit || (tc >= prev && tc <= c) || (up >= prev && up <= c);
        // The end of a range cannot begin another: `[a-c-e]` holds a to c, '-' and 'e'.
        c = 0;
      } else if (c == '[' && pat_at(pi + 1) == ':') {
        const std::size_t name = pi + 2;
        const std::size_t end = pat_.find(']', name);
        if (end == std::string_view::npos) return -1;
        if (end == name || pat_[end - 1] != ':') {
          // No `:]` ends the name, so '[' is an ordinary member and the scan goes on with the ':'
          // after it.
          hit = hit || tc == '[';
        } else {
          const int in = in_class(pat_.substr(name, end - 1 - name), tc, fold_);
          if (in < 0) return -1;
          hit = hit || in == 1;
          pi = end;
          c = 0;
        }
      } else {
        hit = hit || tc == c;
      }
      prev = c;
      c = pat_at(++pi);
      if (pi < pat_.size() && c == ']') break;
    }
    return hit != negated ? 1 : 0;
  }

  std::string_view pat_;
  std::string_view txt_;
  bool pathname_;
  bool fold_;
};

}  // namespace recursive_glob_detail

// Whether `text` matches `pattern` by the recursive reference.
inline bool recursive_glob_match(std::string_view pattern, std::string_view text, bool pathname,
                                 bool ignore_case) {
  using recursive_glob_detail::Glob;
  using recursive_glob_detail::Outcome;
  return Glob(pattern, text, pathname, ignore_case).run(0, 0) == Outcome::kMatch;
}

}  // namespace zt::test
