// The candidate filter on both vector widths: AVX2 where the CPU has it and
// the SSE2 baseline that a CPU without it runs. Each must find exactly what
// a plain search finds, at the edges of its steps (64 and 16 positions) and
// when candidates come densely enough for the linear search to take over.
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

// Every occurrence from the start, non-overlapping, as the copy walks a block.
::testing::AssertionResult finds_as_plain_search(const Searcher& s, const std::string& hay,
                                                 const std::string& needle) {
  size_t pos = 0;
  for (;;) {
    size_t got = pos + s.find(bytes(hay) + pos, hay.size() - pos);
    size_t want = std::string_view(hay).find(needle, pos);
    if (want == std::string_view::npos) want = hay.size();
    if (got != want)
      return ::testing::AssertionFailure()
             << "from " << pos << " found " << got << ", wanted " << want << " (hay " << hay.size()
             << ", needle " << needle.size() << ")";
    if (got >= hay.size()) return ::testing::AssertionSuccess();
    pos = got + needle.size();
  }
}

class VectorWidth : public ::testing::TestWithParam<bool> {};

TEST_P(VectorWidth, NeedleAtEveryPositionAcrossSeveralSteps) {
  const std::vector<std::string> needles = {"QZ", "QxZ", "aQa", std::string("\0\xff\0", 3),
                                            std::string(40, 'q') + "Z"};
  for (const auto& needle : needles) {
    Searcher s(bytes(needle), needle.size(), GetParam());
    for (size_t n = needle.size(); n <= 200; n += 1 + n / 64) {
      for (size_t at = 0; at + needle.size() <= n; ++at) {
        std::string hay(n, '.');
        hay.replace(at, needle.size(), needle);
        // A near miss behind it: the filter bytes may match, the rest not.
        const size_t miss = needle.size() - 1;
        if (at + needle.size() + 1 + miss <= n)
          hay.replace(at + needle.size() + 1, miss, needle.substr(0, miss));
        ASSERT_TRUE(finds_as_plain_search(s, hay, needle)) << "at " << at;
      }
    }
  }
}

TEST_P(VectorWidth, RandomHaysWithDenseAndSparseCandidates) {
  std::mt19937 rng(4242);
  auto random_string = [&](size_t n, const std::string& alphabet) {
    std::string out(n, '\0');
    for (auto& c : out) c = alphabet[rng() % alphabet.size()];
    return out;
  };
  const std::vector<std::string> alphabets = {"ab", "abc", "abcdefghijklmnopqrstuvwxyz .\n"};
  for (int round = 0; round < 3000; ++round) {
    const std::string& alpha = alphabets[static_cast<size_t>(round) % alphabets.size()];
    size_t len = 2 + rng() % (round % 9 == 0 ? 255 : 14);
    std::string needle = random_string(len, alpha);
    std::string hay = random_string(rng() % 5000, alpha);
    for (int k = 0; k < 4 && hay.size() > len; ++k) {
      size_t at = rng() % (hay.size() - len);
      size_t keep = rng() % 2 ? len : len - 1;
      hay.replace(at, keep, needle.substr(0, keep));
    }
    Searcher s(bytes(needle), needle.size(), GetParam());
    ASSERT_TRUE(finds_as_plain_search(s, hay, needle)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, VectorWidth, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Avx2WhereThere" : "Sse2");
                         });

TEST(VectorWidth, Sse2IsUsedWhenAvx2IsNotAllowed) {
  const std::string needle = "QZ";
  EXPECT_FALSE(Searcher(bytes(needle), needle.size(), false).uses_avx2());
  EXPECT_EQ(Searcher(bytes(needle), needle.size()).uses_avx2(),
            __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
}  // namespace zt::engine
