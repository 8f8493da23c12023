/*
 * Tests names against a pattern's last component, comparing folded bytes, and cuts patterns at
 * their last slash.
 */
#include "search/wildcard.h"

#include "search/ascii.h"

namespace zt::search {

namespace {
unsigned char fold(char c) { return ascii::to_upper(static_cast<unsigned char>(c)); }
}  // namespace

bool wildcard_match(std::string_view p, std::string_view n) {
  // Greedy with a return to the last star: linear in practice, and never
  // worse than the product of the lengths.
  size_t pi = 0, ni = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    // Tested before the literal case, so that a star in the name cannot use up the pattern's star
    // as an ordinary byte.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() && (p[pi] == '?' || fold(p[pi]) == fold(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos) {
      // The last star takes one byte more and the rest is tried again: "*ab" on "aab" fails at the
      // second a, then matches from there.
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool has_wildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

bool pattern_may_find(std::string_view pattern, std::string_view name) {
  if (!name.empty() && name[0] == '.') return !pattern.empty() && pattern[0] == '.';
  return true;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(fold(c));
  return out;
}

std::string_view last_component(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
}

PatternParts split_pattern(std::string_view pattern) {
  const std::string_view name = last_component(pattern);
  return {std::string(pattern.substr(0, pattern.size() - name.size())), std::string(name)};
}

}  // namespace zt::search
