// The fast search of one block against plain std::string_view::find, on both
// widths of its candidate filter: AVX2 where the CPU has it, and the SSE2
// baseline that a CPU without it runs. Each must find exactly what a plain
// search finds, at the edges of its steps (64 and 16 positions), and when
// candidates come densely enough for the linear search to take over. And the
// held-bytes computation against a naive one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "search/searcher.h"

namespace zt::search {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Every occurrence from the start, non-overlapping, as the copy walks a
// block: each find stops where a plain search stops, or at the end when there
// is none. An empty string is never found.
::testing::AssertionResult finds_as_plain_search(const Searcher& s, const std::string& hay,
                                                 const std::string& needle) {
  size_t pos = 0;
  for (;;) {
    size_t got = pos + s.find(bytes(hay) + pos, hay.size() - pos);
    size_t want = needle.empty() ? hay.size() : std::string_view(hay).find(needle, pos);
    if (want == std::string_view::npos) want = hay.size();
    if (got != want)
      return ::testing::AssertionFailure()
             << "from " << pos << " found " << got << ", wanted " << want << " (hay " << hay.size()
             << " bytes, needle " << needle.size() << ")";
    if (got >= hay.size()) return ::testing::AssertionSuccess();
    pos = got + needle.size();
  }
}

std::string random_string(std::mt19937& rng, size_t n, const std::string& alphabet) {
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

std::string every_byte_value() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

// The parameter: whether the filter may use AVX2.
class SearcherFind : public ::testing::TestWithParam<bool> {
 protected:
  Searcher searcher(const std::string& needle) const {
    return Searcher(bytes(needle), needle.size(), GetParam());
  }
};

TEST_P(SearcherFind, AdversarialInputsFindEveryOccurrence) {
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
    EXPECT_TRUE(finds_as_plain_search(searcher(c.needle), c.hay, c.needle));
  }
}

// The needle at every position of hays of many lengths, so that it meets
// every place within a filter step and the ends of the filter loop.
TEST_P(SearcherFind, NeedleAtEveryPosition) {
  struct Placement {
    const char* what;
    std::vector<std::string> needles;
    size_t longest_hay;
    bool every_length;  // else the lengths thin out as they grow
    bool near_miss;     // all but the last byte of the needle planted behind it
  };
  const std::vector<Placement> placements = {
      // Short hays: the ends of the 16-byte loop.
      {.what = "short hays",
       .needles = {"Q", "QZ", "QxZ", "aQa", std::string("\0\xff\0", 3), "abcdefghijklmnopqrstu"},
       .longest_hay = 70,
       .every_length = true,
       .near_miss = false},
      // Across several steps of either width; the filter bytes of the near
      // miss may match, the rest not.
      {.what = "several steps, with a near miss",
       .needles = {"QZ", "QxZ", "aQa", std::string("\0\xff\0", 3), std::string(40, 'q') + "Z"},
       .longest_hay = 200,
       .every_length = false,
       .near_miss = true},
  };
  for (const auto& pl : placements) {
    SCOPED_TRACE(pl.what);
    for (const auto& needle : pl.needles) {
      const Searcher s = searcher(needle);
      for (size_t n = needle.size(); n <= pl.longest_hay; n += pl.every_length ? 1 : 1 + n / 64) {
        for (size_t at = 0; at + needle.size() <= n; ++at) {
          std::string hay(n, '.');
          hay.replace(at, needle.size(), needle);
          const size_t miss = needle.size() - 1;
          if (pl.near_miss && at + needle.size() + 1 + miss <= n)
            hay.replace(at + needle.size() + 1, miss, needle.substr(0, miss));
          ASSERT_TRUE(finds_as_plain_search(s, hay, needle)) << "at " << at;
        }
      }
    }
  }
}

// Random hays and needles over small alphabets (partial matches abound,
// candidates come densely) and over all byte values, with copies of the
// needle and near copies planted to make hits likely.
TEST_P(SearcherFind, RandomHays) {
  struct Draw {
    const char* what;
    uint32_t seed;
    int rounds;
    std::vector<std::string> alphabets;
    bool in_turn;          // the alphabets taken in turn, else drawn at random
    int every_byte_every;  // every n-th round over all 256 byte values (0: never)
    size_t shortest;       // the needle's length: shortest + a draw below the span
    int long_every;        // every n-th round with the long span
    size_t span;
    size_t long_span;
    size_t hay_below;
    int planted;
  };
  const std::vector<Draw> draws = {
      {.what = "small and full alphabets, hays below 3000 bytes",
       .seed = 20240601,
       .rounds = 4000,
       .alphabets = {"ab", "abc", std::string("\0\x01", 2), "a"},
       .in_turn = false,
       .every_byte_every = 5,
       .shortest = 1,
       .long_every = 7,
       .span = 12,
       .long_span = 256,
       .hay_below = 3000,
       .planted = 3},
      {.what = "dense and sparse candidates, hays below 5000 bytes",
       .seed = 4242,
       .rounds = 3000,
       .alphabets = {"ab", "abc", "abcdefghijklmnopqrstuvwxyz .\n"},
       .in_turn = true,
       .every_byte_every = 0,
       .shortest = 2,
       .long_every = 9,
       .span = 14,
       .long_span = 255,
       .hay_below = 5000,
       .planted = 4},
  };
  const std::string full = every_byte_value();
  for (const auto& d : draws) {
    SCOPED_TRACE(d.what);
    std::mt19937 rng(d.seed);
    long cases = 0;
    for (int round = 0; round < d.rounds; ++round) {
      auto alphabet = [&]() -> const std::string& {
        if (d.every_byte_every > 0 && round % d.every_byte_every == d.every_byte_every - 1)
          return full;
        if (d.in_turn) return d.alphabets[static_cast<size_t>(round) % d.alphabets.size()];
        return d.alphabets[rng() % d.alphabets.size()];
      };
      const std::string& alpha = alphabet();
      size_t len = d.shortest + rng() % (round % d.long_every == 0 ? d.long_span : d.span);
      std::string needle = random_string(rng, len, alpha);
      std::string hay = random_string(rng, rng() % d.hay_below, alpha);
      for (int k = 0; k < d.planted && hay.size() > len; ++k) {
        size_t at = rng() % (hay.size() - len);
        size_t keep = rng() % 2 ? len : len - 1;
        hay.replace(at, keep, needle.substr(0, keep));
      }
      ASSERT_TRUE(finds_as_plain_search(searcher(needle), hay, needle)) << "round " << round;
      ++cases;
    }
    std::printf("searcher find, %s: %ld random cases\n", d.what, cases);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SearcherFind, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Avx2WhereThere" : "Sse2");
                         });

TEST(SearcherWidth, Sse2IsUsedWhenAvx2IsNotAllowed) {
  const std::string needle = "QZ";
  EXPECT_FALSE(Searcher(bytes(needle), needle.size(), false).uses_avx2());
  EXPECT_EQ(Searcher(bytes(needle), needle.size()).uses_avx2(),
            __builtin_cpu_supports("avx2") != 0);
}

// The longest end of hay that is a start of needle shorter than all of it.
size_t expected_partial(const std::string& hay, const std::string& needle) {
  if (needle.size() <= 1) return 0;
  size_t most = std::min(hay.size(), needle.size() - 1);
  for (size_t k = most; k > 0; --k)
    if (hay.compare(hay.size() - k, k, needle, 0, k) == 0) return k;
  return 0;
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
}  // namespace zt::search
