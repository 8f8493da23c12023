#include "search/searcher.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zt::search {

namespace {

// How common a byte is in typical files (text and binary alike), 0 rarest.
// Only the order matters: it picks the two filter bytes.
uint8_t commonness(uint8_t b) {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 10;     // control bytes, high bytes
    for (int c = '!'; c <= '~'; ++c) t[c] = 60;  // punctuation
    for (int c = '0'; c <= '9'; ++c) t[c] = 90;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 80;
    const char* lower = "zqxjkvbpygfwmucldrhsnioate";  // rising English frequency
    for (int i = 0; lower[i]; ++i)
      t[static_cast<uint8_t>(lower[i])] = static_cast<uint8_t>(100 + i * 5);
    t[' '] = 250;
    t['\n'] = 160;
    t['\t'] = 120;
    t['\r'] = 100;
    t[0x00] = 200;
    t[0xFF] = 120;
    t['.'] = 130;
    t[','] = 120;
    t['_'] = 110;
    t['e'] = 245;
    return t;
  }();
  return table[b];
}

// AVX2 where the CPU has it, chosen at run time; SSE2 is the x86-64 baseline.
bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

Searcher::Searcher(const uint8_t* needle, size_t length, bool allow_avx2)
    : len_(length > 256 ? 256 : length), avx2_(allow_avx2 && cpu_has_avx2()) {
  if (len_ > 0) std::memcpy(needle_.data(), needle, len_);
  for (size_t i = 0; i < len_; ++i) only_zeros_ = only_zeros_ && needle_[i] == 0;
  // Filter bytes: the rarest, then the rarest at another offset, preferring
  // another byte value.
  if (len_ >= 2) {
    rare1_ = 0;
    for (size_t i = 1; i < len_; ++i)
      if (commonness(needle_[i]) < commonness(needle_[rare1_])) rare1_ = i;
    size_t best = len_;
    for (size_t i = 0; i < len_; ++i) {
      if (i == rare1_) continue;
      if (best == len_) {
        best = i;
        continue;
      }
      bool i_differs = needle_[i] != needle_[rare1_];
      bool best_differs = needle_[best] != needle_[rare1_];
      if (i_differs != best_differs) {
        if (i_differs) best = i;
      } else if (commonness(needle_[i]) < commonness(needle_[best])) {
        best = i;
      }
    }
    rare2_ = best;
    // A string of one repeated byte: its ends lie furthest apart.
    if (needle_[rare2_] == needle_[rare1_]) {
      rare1_ = 0;
      rare2_ = len_ - 1;
    }
  }
  // KMP failure function.
  fail_[0] = 0;
  if (len_ > 0) fail_[1] = 0;
  size_t k = 0;
  for (size_t i = 1; i < len_; ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = fail_[k];
    if (needle_[i] == needle_[k]) ++k;
    fail_[i + 1] = static_cast<uint16_t>(k);
  }
}

size_t Searcher::find_kmp(const uint8_t* hay, size_t n, size_t from) const {
  size_t k = 0;
  for (size_t i = from; i < n; ++i) {
    while (k > 0 && hay[i] != needle_[k]) k = fail_[k];
    if (hay[i] == needle_[k]) ++k;
    if (k == len_) return i + 1 - len_;
  }
  return n;
}

namespace {

// The candidate filter: the positions where both filter bytes sit at their
// offsets, a whole vector of positions at a time; each candidate is checked
// with memcmp. Stops at the first occurrence, at `last` + 1 when the vectors
// no longer fit, or where the candidates come so densely (more than one in
// eight positions) that the linear search must take over.
struct FilterResult {
  size_t pos;  // the occurrence, or where the filter stopped
  bool found;
  bool dense;
};

// Checks the candidates of one step; out of line, so that the filter loop
// keeps its vectors in registers.
__attribute__((noinline)) FilterResult check_candidates(const uint8_t* hay, size_t i, uint64_t mask,
                                                        const uint8_t* needle, size_t len,
                                                        size_t* candidates) {
  while (mask != 0) {
    size_t c = i + static_cast<size_t>(__builtin_ctzll(mask));
    if (std::memcmp(hay + c, needle, len) == 0) return {c, true, false};
    mask &= mask - 1;
    ++*candidates;
  }
  return {0, false, false};
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) FilterResult filter_avx2(const uint8_t* hay, size_t last,
                                                         const uint8_t* needle, size_t len,
                                                         size_t r1, size_t r2) {
  const __m256i v1 = _mm256_set1_epi8(static_cast<char>(needle[r1]));
  const __m256i v2 = _mm256_set1_epi8(static_cast<char>(needle[r2]));
  size_t candidates = 0;
  size_t i = 0;
  // 64 positions a step; the loads end at hay + last + len - 1 at most.
  const uint8_t* p1 = hay + r1;
  const uint8_t* p2 = hay + r2;
  while (i + 63 <= last) {
    __m256i m0 = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i)), v1),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i)), v2));
    __m256i m1 = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i + 32)), v1),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i + 32)), v2));
    __m256i any = _mm256_or_si256(m0, m1);
    if (__builtin_expect(!_mm256_testz_si256(any, any), 0)) {
      uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(m0)) |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m1))) << 32;
      FilterResult r = check_candidates(hay, i, mask, needle, len, &candidates);
      if (r.found) return r;
      if (candidates > 16 + ((i + 64) >> 3)) return {i + 64, false, true};
    }
    i += 64;
  }
  return {i, false, false};
}
#endif

#if defined(__SSE2__)
FilterResult filter_sse2(const uint8_t* hay, size_t last, const uint8_t* needle, size_t len,
                         size_t r1, size_t r2) {
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(needle[r1]));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(needle[r2]));
  size_t candidates = 0;
  size_t i = 0;
  while (i + 15 <= last) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + r1));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + r2));
    auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    if (mask != 0) {
      FilterResult r = check_candidates(hay, i, mask, needle, len, &candidates);
      if (r.found) return r;
    }
    i += 16;
    if (candidates > 16 + (i >> 3)) return {i, false, true};
  }
  return {i, false, false};
}
#endif

}  // namespace

size_t Searcher::find(const uint8_t* hay, size_t n) const {
  if (len_ == 0 || n < len_) return n;
  if (len_ == 1) {
    const void* p = std::memchr(hay, needle_[0], n);
    return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - hay) : n;
  }
  const size_t last = n - len_;  // the last position a match can start at
  size_t i = 0;
#if defined(__SSE2__)
  FilterResult r{0, false, false};
#if defined(__x86_64__)
  if (avx2_)
    r = filter_avx2(hay, last, needle_.data(), len_, rare1_, rare2_);
  else
#endif
    r = filter_sse2(hay, last, needle_.data(), len_, rare1_, rare2_);
  if (r.found) return r.pos;
  if (r.dense) return find_kmp(hay, n, r.pos);
  i = r.pos;
#endif
  // The last positions, fewer than a vector's worth.
  const uint8_t b1 = needle_[rare1_];
  const uint8_t b2 = needle_[rare2_];
  size_t candidates = 0;
  for (; i <= last; ++i) {
    if (hay[i + rare1_] != b1 || hay[i + rare2_] != b2) continue;
    if (std::memcmp(hay + i, needle_.data(), len_) == 0) return i;
    if (++candidates > 16 + (i >> 3)) return find_kmp(hay, n, i + 1);
  }
  return n;
}

size_t Searcher::run_length(const uint8_t* hay, size_t n) const {
  const uint8_t c = needle_[0];
  const uint64_t all = 0x0101010101010101ull * c;
  size_t i = 0;
  // Eight bytes at a time, four words a step.
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, hay + i, sizeof w);
    if (((w[0] ^ all) | (w[1] ^ all) | (w[2] ^ all) | (w[3] ^ all)) != 0) break;
  }
  while (i < n && hay[i] == c) ++i;
  return i;
}

size_t Searcher::partial_suffix(const uint8_t* hay, size_t n) const {
  if (len_ <= 1) return 0;
  // Run the automaton over the bytes: its state at the end is the longest
  // end of them that starts the string.
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    while (k > 0 && hay[i] != needle_[k]) k = fail_[k];
    if (hay[i] == needle_[k]) ++k;
    if (k == len_) k = fail_[k];
  }
  return k;
}

}  // namespace zt::search
