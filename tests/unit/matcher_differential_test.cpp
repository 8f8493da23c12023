// The whole command, in-process, against a naive left-to-right replace-all
// over many random files and strings. Small alphabets make partial matches
// abound; file sizes straddle the read block; occurrences are planted across
// block boundaries; strings of 1 to 256 bytes hold any byte value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "test_support.h"

namespace zt::test {
namespace {

std::string first_difference(const std::string& got, const std::string& want) {
  size_t n = std::min(got.size(), want.size());
  size_t i = 0;
  while (i < n && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " (got) and " + std::to_string(want.size()) +
         " (wanted), first difference at byte " + std::to_string(i);
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  // Two or three distinct byte values, or all 256.
  std::string alphabet(bool full) {
    std::string a;
    if (full) {
      for (int b = 0; b < 256; ++b) a.push_back(static_cast<char>(b));
      return a;
    }
    size_t n = 2 + below(2);
    while (a.size() < n) {
      char c = static_cast<char>(below(256));
      if (a.find(c) == std::string::npos) a.push_back(c);
    }
    return a;
  }

  std::string text(size_t n, const std::string& alpha) {
    std::string s(n, '\0');
    for (auto& c : s) c = alpha[below(alpha.size())];
    return s;
  }

  // Copies of the needle (and of its starts) planted across block
  // boundaries and at random places.
  void plant(std::string& file, const std::string& needle, size_t block) {
    if (needle.empty() || file.size() < needle.size()) return;
    const size_t len = needle.size();
    for (size_t b = block; b < file.size(); b += block) {
      size_t back = len > 1 ? 1 + below(len - 1) : 0;  // straddles b
      if (b < back || b - back + len > file.size()) continue;
      size_t keep = below(4) == 0 ? len - below(len) : len;  // sometimes only a start of it
      file.replace(b - back, keep, needle.substr(0, keep));
    }
    for (size_t k = below(4); k > 0; --k) {
      size_t at = below(file.size() - len + 1);
      file.replace(at, len, needle);
    }
    if (below(3) == 0) file.replace(file.size() - len, len, needle);  // at the very end
    if (below(3) == 0) file.replace(0, len, needle);                  // at the very start
  }

 private:
  std::mt19937 rng_;
};

struct Group {
  std::string needle;
  std::string replacement;
  bool deleting = false;
  std::vector<std::string> files;  // contents; named f00.bin, f01.bin, ...
};

std::string file_name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%02zu.bin", i);
  return buf;
}

// Replacements the groups have checked, for the figures printed.
uint64_t replacements = 0;

// Runs one group in a fresh directory and checks every file's bytes, every
// header and count line and the summary's number of changed files.
void check_group(const Group& g, size_t block) {
  TempDir dir;
  for (size_t i = 0; i < g.files.size(); ++i) write_file(dir / file_name(i), g.files[i]);
  const std::string arg1 = as_argument(g.needle);
  const std::string arg2 = g.deleting ? std::string("\x04") : as_argument(g.replacement);

  std::string want_out = line::pattern("*.BIN");
  long changed = 0;
  std::vector<std::string> want_bytes;
  for (size_t i = 0; i < g.files.size(); ++i) {
    Replaced r =
        naive_replace_all(g.files[i], g.needle, g.deleting ? std::string() : g.replacement);
    want_bytes.push_back(r.bytes);
    if (r.count == 0) continue;
    ++changed;
    want_out += g.deleting ? line::deleting(arg1, file_name(i), r.count)
                           : line::replacing(arg1, arg2, file_name(i), r.count);
    replacements += r.count;
  }
  want_out += g.deleting ? line::deleted(arg1, changed, "*.BIN")
                         : line::summary(arg1, arg2, changed, "*.BIN");

  platform::FaultyPlatform p;
  auto outcome = run_in(dir.path(), p, {arg1, arg2, "*.bin"}, block);
  SCOPED_TRACE("block " + std::to_string(block) + ", search " + std::to_string(g.needle.size()) +
               " bytes, replacement " + std::to_string(g.replacement.size()) + " bytes" +
               (g.deleting ? " (deleting)" : ""));
  ASSERT_EQ(outcome.status, 0) << p.out;
  ASSERT_EQ(p.out, want_out);
  for (size_t i = 0; i < g.files.size(); ++i) {
    std::string got = read_file(dir / file_name(i));
    ASSERT_TRUE(got == want_bytes[i]) << file_name(i) << " of " << g.files[i].size()
                                      << " bytes: " << first_difference(got, want_bytes[i]);
  }
  // Nothing of the command's is left beside the files.
  std::vector<std::string> names;
  for (size_t i = 0; i < g.files.size(); ++i) names.push_back(file_name(i));
  ASSERT_EQ(list_dir(dir.path()), names);
}

size_t needle_length(Generator& gen) {
  switch (gen.below(8)) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 255;
    case 3: return 256;
    case 4: return 3 + gen.below(5);
    case 5: return 8 + gen.below(120);
    default: return 1 + gen.below(6);
  }
}

std::string replacement_for(Generator& gen, const std::string& needle, const std::string& alpha) {
  switch (gen.below(5)) {
    case 0: return "";
    case 1: return gen.text(needle.size() > 1 ? gen.below(needle.size()) : 0, alpha);  // shorter
    case 2:
      return gen.text(std::min<size_t>(256, needle.size() + 1 + gen.below(256)), alpha);  // longer
    case 3:
      return (needle + needle).substr(0, std::min<size_t>(256, needle.size() + 1));  // holds it
    default: return gen.text(gen.below(257), gen.alphabet(true));
  }
}

Group random_group(Generator& gen, size_t block, const std::vector<size_t>& sizes) {
  Group g;
  const bool full = gen.below(4) == 0;
  const std::string alpha = gen.alphabet(full);
  g.needle = gen.text(needle_length(gen), alpha);
  if (!full && gen.below(2) == 0) {
    // A string of one repeated byte but its last: the hardest partial matches.
    g.needle.assign(g.needle.size(), alpha[0]);
    if (g.needle.size() > 1) g.needle.back() = alpha[1];
  }
  g.deleting = gen.below(6) == 0;
  if (!g.deleting) g.replacement = replacement_for(gen, g.needle, alpha);
  for (size_t size : sizes) {
    std::string f = gen.text(size, alpha);
    if (gen.below(5) != 0) gen.plant(f, g.needle, block);
    g.files.push_back(std::move(f));
  }
  return g;
}

// Random groups for one block size: the file sizes of each round lie around
// the block's size and its multiples, plus a few of any size.
struct BlockRun {
  const char* name;
  size_t block;
  uint32_t seed;
  int rounds;
  std::function<std::vector<size_t>(Generator&, int round)> sizes;
};

void PrintTo(const BlockRun& run, std::ostream* os) { *os << run.name; }

std::vector<BlockRun> block_runs() {
  return {
      {"SmallBlock", 4096, 0x5eed1, 160,
       [](Generator& gen, int round) {
         constexpr size_t kBlock = 4096;
         std::vector<size_t> sizes = {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock - 1,
                                      3 * kBlock + 1};
         // And a few of any size, some below the length of the string.
         sizes.push_back(gen.below(20000));
         sizes.push_back(gen.below(300));
         if (round % 8 == 0) sizes.push_back(0);
         return sizes;
       }},
      {"DefaultBlock", zt::kBlockSize, 0x5eed2, 24,
       [](Generator& gen, int round) {
         constexpr size_t kBlock = zt::kBlockSize;
         std::vector<size_t> sizes = {4095, 4097, gen.below(70000)};
         if (round % 3 == 0) {
           sizes.push_back(kBlock - 1);
           sizes.push_back(kBlock);
           sizes.push_back(kBlock + 1 + gen.below(kBlock));
         }
         return sizes;
       }},
  };
}

class MatcherDifferentialBlocks : public ::testing::TestWithParam<BlockRun> {};

TEST_P(MatcherDifferentialBlocks, AgainstNaiveReplaceAll) {
  const BlockRun& run = GetParam();
  Generator gen(run.seed);
  long files = 0, groups = 0;
  for (int round = 0; round < run.rounds; ++round) {
    std::vector<size_t> sizes = run.sizes(gen, round);
    Group g = random_group(gen, run.block, sizes);
    check_group(g, run.block);
    if (HasFatalFailure()) return;
    files += static_cast<long>(g.files.size());
    ++groups;
  }
  std::printf("matcher differential, block %zu: %ld files in %ld runs, %llu replacements so far\n",
              run.block, files, groups, static_cast<unsigned long long>(replacements));
}

INSTANTIATE_TEST_SUITE_P(Blocks, MatcherDifferentialBlocks, ::testing::ValuesIn(block_runs()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MatcherDifferential, EveryByteValueInTheStringsAndTheFiles) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string reversed(all.rbegin(), all.rend());
  Generator gen(0x5eed3);
  long files = 0;
  for (size_t block : {size_t{4096}, zt::kBlockSize}) {
    // The 256 values as one string, in order; then each value alone.
    Group whole;
    whole.needle = all;
    whole.replacement = reversed;
    for (size_t size :
         {size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 1}, size_t{20000}}) {
      std::string f = gen.text(size, all);
      gen.plant(f, all, 4096);
      whole.files.push_back(std::move(f));
    }
    check_group(whole, block);
    if (HasFatalFailure()) return;
    files += static_cast<long>(whole.files.size());

    for (int b = 0; b < 256; b += 5) {
      Group one;
      one.needle = std::string(1, static_cast<char>(b));
      one.replacement = std::string(1, static_cast<char>(255 - b)) + one.needle;
      one.files.push_back(all + all);
      one.files.push_back(gen.text(5000, all));
      check_group(one, block);
      if (HasFatalFailure()) return;
      files += 2;
    }
  }
  std::printf("matcher differential, every byte value: %ld files\n", files);
}

TEST(MatcherDifferential, OccurrenceStartingInsideAFailedPartialMatchIsFound) {
  // 'aab' in 'aaab' and 'abac' in 'ababac': found, as a naive replace-all finds them.
  struct Case {
    std::string file, needle, replacement, result;
  };
  const std::vector<Case> cases = {
      {"aaab", "aab", "X", "aX"}, {"ababac", "abac", "X", "abX"}, {"aab", "ab", "X", "aX"},
      {"aaa", "aa", "X", "Xa"},   {"aa", "a", "aa", "aaaa"},      {"xab", "abc", "X", "xab"},
  };
  for (const auto& c : cases) {
    Replaced r = naive_replace_all(c.file, c.needle, c.replacement);
    ASSERT_EQ(r.bytes, c.result) << "the reference itself";
    for (size_t block : {size_t{4096}, zt::kBlockSize}) {
      Group g;
      g.needle = c.needle;
      g.replacement = c.replacement;
      g.files = {c.file};
      // Also with the occurrence pushed across a block boundary.
      g.files.push_back(std::string(4096 - 2, 'z') + c.file);
      check_group(g, block);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zt::test
