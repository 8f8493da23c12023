// The fast search of one block against plain std::string_view::find, and the
// held-bytes computation against a naive one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/searcher.h"

namespace zt::engine {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

size_t expected_find(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return hay.size();
  size_t p = std::string_view(hay).find(needle);
  return p == std::string_view::npos ? hay.size() : p;
}

// The longest end of hay that is a start of needle shorter than all of it.
size_t expected_partial(const std::string& hay, const std::string& needle) {
  if (needle.size() <= 1) return 0;
  size_t most = std::min(hay.size(), needle.size() - 1);
  for (size_t k = most; k > 0; --k)
    if (hay.compare(hay.size() - k, k, needle, 0, k) == 0) return k;
  return 0;
}

void check_find(const std::string& hay, const std::string& needle) {
  Searcher s(bytes(needle), needle.size());
  ASSERT_EQ(s.find(bytes(hay), hay.size()), expected_find(hay, needle))
      << "needle length " << needle.size() << ", hay length " << hay.size();
  // Every later occurrence too, as the copy walks the block.
  size_t pos = 0;
  while (!needle.empty() && pos <= hay.size()) {
    size_t got = pos + s.find(bytes(hay) + pos, hay.size() - pos);
    size_t want = std::string_view(hay).find(needle, pos);
    if (want == std::string_view::npos) want = hay.size();
    ASSERT_EQ(got, want) << "from " << pos << ", needle length " << needle.size();
    if (got >= hay.size()) break;
    pos = got + needle.size();
  }
}

std::string random_string(std::mt19937& rng, size_t n, const std::string& alphabet) {
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

TEST(SearcherFind, AdversarialInputsFindTheFirstOccurrence) {
  const std::string a255b = std::string(255, 'a') + "b";
  const std::string periodic = [] {
    std::string s;
    while (s.size() < 200) s += "abc";
    return s + "abd";
  }();
  struct Case {
    const char* what;
    std::string hay;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"a^255 b in a run of a", std::string(20000, 'a'), a255b},
      {"a^255 b at the very end of a run of a", std::string(20000, 'a') + a255b, a255b},
      {"a^255 b after a^254 b", std::string(254, 'a') + "b" + a255b, a255b},
      {"one byte at the end", std::string(5000, 'x') + "y", "y"},
      {"one byte absent", std::string(5000, 'x'), "y"},
      {"two bytes at the end", std::string(5000, 'x') + "yz", "yz"},
      {"periodic needle in its own period",
       std::string(3000, 'a') + periodic.substr(0, 150) + periodic, periodic},
      {"periodic needle missing by its last byte",
       [] {
         std::string s;
         while (s.size() < 9000) s += "abc";
         return s;
       }(),
       periodic},
      {"needle longer than hay", "abc", "abcd"},
      {"needle as long as hay", "abcd", "abcd"},
      {"needle as long as hay, differing", "abce", "abcd"},
      {"empty hay", "", "a"},
      {"empty needle", "abc", ""},
      {"zero bytes", std::string(100, '\0') + std::string("\0\x01", 2), std::string("\0\x01", 2)},
      {"repeated byte, full run at the end", std::string(300, 'b') + std::string(256, 'a'),
       std::string(256, 'a')},
      {"repeated byte, run one short", std::string(300, 'b') + std::string(255, 'a'),
       std::string(256, 'a')},
      {"high bytes", std::string(1000, '\xff') + "\xfe\xff", "\xfe\xff"},
      {"dense candidates then a match",
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "qz";
         return s + "qzx";
       }(),
       "qzx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_find(c.hay, c.needle);
  }
}

TEST(SearcherFind, NeedlePlacedAtEveryPositionOfShortHays) {
  // Short hays exercise the ends of the 16-byte filter loop.
  const std::vector<std::string> needles = {
      "Q", "QZ", "QxZ", "aQa", std::string("\0\xff\0", 3), "abcdefghijklmnopqrstu"};
  for (const auto& needle : needles) {
    for (size_t n = needle.size(); n <= 70; ++n) {
      for (size_t at = 0; at + needle.size() <= n; ++at) {
        std::string hay(n, '.');
        hay.replace(at, needle.size(), needle);
        check_find(hay, needle);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(SearcherFind, RandomInputsOverSmallAndFullAlphabets) {
  std::mt19937 rng(20240601);
  const std::vector<std::string> alphabets = {"ab", "abc", std::string("\0\x01", 2), "a"};
  std::string full;
  for (int b = 0; b < 256; ++b) full.push_back(static_cast<char>(b));
  long cases = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string& alpha = round % 5 == 4 ? full : alphabets[rng() % alphabets.size()];
    size_t len = 1 + rng() % (round % 7 == 0 ? 256 : 12);
    std::string needle = random_string(rng, len, alpha);
    std::string hay = random_string(rng, rng() % 3000, alpha);
    // Plant copies, some of them nearly complete, to make hits likely.
    for (int k = 0; k < 3 && hay.size() > len; ++k) {
      size_t at = rng() % (hay.size() - len);
      size_t keep = rng() % 2 ? len : len - 1;
      hay.replace(at, keep, needle.substr(0, keep));
    }
    check_find(hay, needle);
    ++cases;
    if (HasFatalFailure()) return;
  }
  std::printf("searcher find: %ld random cases\n", cases);
}

TEST(SearcherPartialSuffix, EqualsTheLongestEndThatStartsTheString) {
  struct Case {
    std::string hay;
    std::string needle;
  };
  const std::vector<Case> fixed = {
      {"xab", "abc"},
      {"aaa", "aab"},
      {"abab", "ababc"},
      {"", "ab"},
      {"a", "a"},
      {"zzzz", "ab"},
      {"aab", "aabx"},
      {std::string(255, 'a'), std::string(256, 'a')},
      {std::string(254, 'a') + "b", std::string(255, 'a') + "b"},
  };
  for (const auto& c : fixed) {
    Searcher s(bytes(c.needle), c.needle.size());
    EXPECT_EQ(s.partial_suffix(bytes(c.hay), c.hay.size()), expected_partial(c.hay, c.needle))
        << "hay '" << c.hay << "' needle '" << c.needle << "'";
  }

  std::mt19937 rng(7);
  long cases = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string alpha = round % 3 == 0 ? "abc" : "ab";
    size_t len = 2 + rng() % (round % 10 == 0 ? 255 : 10);
    std::string needle = random_string(rng, len, alpha);
    // Hays shorter than the string: what the copy hands it at a block's end.
    size_t n = rng() % len;
    std::string hay = random_string(rng, n, alpha);
    if (n > 0 && rng() % 2) {
      size_t k = 1 + rng() % n;
      hay.replace(n - k, k, needle.substr(0, k));
    }
    Searcher s(bytes(needle), needle.size());
    ASSERT_EQ(s.partial_suffix(bytes(hay), hay.size()), expected_partial(hay, needle))
        << "hay '" << hay << "' needle '" << needle << "'";
    ++cases;
  }
  std::printf("searcher partial_suffix: %ld random cases\n", cases);
}

}  // namespace
}  // namespace zt::engine
