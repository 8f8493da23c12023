// The bounded ignore glob (ignore_glob_match) against the recursive one it
// replaced (tests/support/recursive_glob.h): random patterns and texts over
// the bytes that mean something to a glob, in both pathname modes and both
// case modes, and the same after a prefix that makes the pattern longer than
// the one word of states a short pattern is followed in. Then the rules of
// whole ignore files: a pattern with a literal start and a '/' is matched as
// its own glob after that start, with pathname.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ignore/gitignore.h"
#include "recursive_glob.h"
#include "search/ascii.h"

namespace zt::engine {
namespace {

// Pieces a pattern is made of: single bytes, and the groups that single
// bytes seldom make by chance.
const std::vector<std::string>& pattern_pieces() {
  static const std::vector<std::string> pieces = {
      "a",   "b",  "/",   "*",   "?",   "[",   "]",         "!",         "-",
      ":",   "\\", "A",   "**",  "**/", "/**", "[:alpha:]", "[:upper:]", "[:x:]",
      "\\/", "^",  "[a-", "\\*", "[!",  "***", "[[:lower:]"};
  return pieces;
}

std::string random_pattern(std::mt19937& rng) {
  const std::vector<std::string>& pieces = pattern_pieces();
  std::string p;
  for (int n = static_cast<int>(rng() % 10); n > 0; --n) {
    // Mostly single bytes, so that groups also arise from them.
    p += pieces[rng() % 3 == 0 ? rng() % pieces.size() : rng() % 12];
  }
  return p;
}

std::string random_text(std::mt19937& rng) {
  static const std::string bytes = "ab/A-:!][\\*?B";
  std::string t;
  for (int n = static_cast<int>(rng() % 10); n > 0; --n) t += bytes[rng() % bytes.size()];
  return t;
}

std::string describe(const std::string& pattern, const std::string& text, bool pathname,
                     bool fold) {
  return "pattern '" + pattern + "' text '" + text + "' pathname " + std::to_string(pathname) +
         " ignoreCase " + std::to_string(fold);
}

TEST(IgnoreGlobDifferential, SameAsTheRecursiveGlob) {
  std::mt19937 rng(20240617);
  // The same bytes before pattern and text leave the answer as it was, and
  // make the pattern longer than 64 bytes; `**/` repeated (with pathname)
  // does the same for the texts that begin with a directory or not.
  const std::string long_literal(70, 'b');
  std::string deep_prefix;
  for (int i = 0; i < 25; ++i) deep_prefix += "**/";
  int failures = 0;
  std::uint64_t matched = 0;
  std::uint64_t checked = 0;
  for (int i = 0; i < 80000 && failures < 20; ++i) {
    const std::string pattern = random_pattern(rng);
    const std::string text = random_text(rng);
    for (int mode = 0; mode < 4; ++mode) {
      const bool pathname = (mode & 1) != 0;
      const bool fold = (mode & 2) != 0;
      const std::vector<std::pair<std::string, std::string>> forms = {
          {pattern, text},
          {long_literal + pattern, long_literal + text},
          {deep_prefix + pattern, text},
      };
      for (const auto& [p, t] : forms) {
        const bool want = test::recursive_glob_match(p, t, pathname, fold);
        const bool got = ignore_glob_match(p, t, pathname, fold);
        ++checked;
        matched += want ? 1 : 0;
        if (got != want) {
          ++failures;
          ADD_FAILURE() << describe(p, t, pathname, fold) << ": " << got << ", reference " << want;
        }
      }
    }
  }
  // The draw must hold both answers in numbers, or it shows nothing.
  EXPECT_GT(matched, checked / 50);
  EXPECT_LT(matched, checked - checked / 50);
}

// The reference, applied as the rules apply a pattern: a basename pattern to
// the name alone without pathname; one with a '/' to the path below the
// rule's directory, its literal start compared as bytes and the rest as a
// glob of its own with pathname (so that a `**` right after that start
// counts as one that begins the pattern).
bool reference_excluded(const std::string& line, const std::string& dir, const std::string& name,
                        bool fold) {
  std::string text = line;
  bool negative = false;
  if (!text.empty() && text[0] == '!') {
    negative = true;
    text.erase(0, 1);
  }
  const bool basename = text.find('/') == std::string::npos;
  if (!basename && text[0] == '/') text.erase(0, 1);
  if (text.empty()) return false;
  if (basename) return test::recursive_glob_match(text, name, false, fold) && !negative;
  std::string path = dir.empty() ? name : dir + "/" + name;
  const std::size_t literal = std::min(text.find_first_of("*?[\\"), text.size());
  if (path.size() < literal) return false;
  for (std::size_t i = 0; i < literal; ++i) {
    if (ascii::to_lower(static_cast<unsigned char>(path[i])) !=
            ascii::to_lower(static_cast<unsigned char>(text[i])) ||
        (!fold && path[i] != text[i])) {
      return false;
    }
  }
  const std::string rest = text.substr(literal);
  path.erase(0, literal);
  const bool hit = rest.empty() ? path.empty() : test::recursive_glob_match(rest, path, true, fold);
  return hit && !negative;
}

TEST(IgnoreGlobDifferential, RulesOfAFileSameAsTheReference) {
  std::mt19937 rng(7);
  static const std::string pattern_bytes = "ab/*?[]!\\A";
  static const std::string name_bytes = "abA*?[]";
  int failures = 0;
  for (int i = 0; i < 60000 && failures < 20; ++i) {
    std::string line;
    for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) {
      line += rng() % 4 == 0 ? std::string("**/") : std::string(1, pattern_bytes[rng() % 10]);
    }
    // A rule for directories only, or a comment, is read otherwise.
    if (line.back() == '/' || line[0] == '#') continue;
    std::string dir;
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
      if (!dir.empty()) dir += '/';
      dir += name_bytes[rng() % 3];
    }
    std::string name;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) name += name_bytes[rng() % 7];
    for (const bool fold : {false, true}) {
      IgnoreRules rules(fold);
      rules.push("", line);
      // The levels down to the entry's directory, without rules of their own.
      std::string at;
      for (std::size_t from = 0; from < dir.size();) {
        const std::size_t slash = std::min(dir.find('/', from), dir.size());
        at = dir.substr(0, slash);
        rules.push(at, "");
        from = slash + 1;
      }
      const bool want = reference_excluded(line, dir, name, fold);
      if (rules.excluded_by_stack(name, false) != want) {
        ++failures;
        ADD_FAILURE() << "rule '" << line << "' entry '" << dir << "/" << name << "' ignoreCase "
                      << fold << ": reference " << want;
      }
    }
  }
}

}  // namespace
}  // namespace zt::engine
