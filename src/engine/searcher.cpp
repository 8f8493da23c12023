#include "engine/searcher.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zt::engine {

namespace {

// How common a byte is in typical files (text and binary alike), 0 rarest.
// Only the order matters: it picks the two filter bytes.
uint8_t commonness(uint8_t b) {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = 10;            // control bytes, high bytes
    for (int c = '!'; c <= '~'; ++c) t[c] = 60;         // punctuation
    for (int c = '0'; c <= '9'; ++c) t[c] = 90;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 80;
    const char* lower = "zqxjkvbpygfwmucldrhsnioate";  // rising English frequency
    for (int i = 0; lower[i]; ++i) t[static_cast<uint8_t>(lower[i])] = static_cast<uint8_t>(100 + i * 5);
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

}  // namespace

Searcher::Searcher(const uint8_t* needle, size_t length) : len_(length > 256 ? 256 : length) {
  if (len_ > 0) std::memcpy(needle_.data(), needle, len_);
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

size_t Searcher::find(const uint8_t* hay, size_t n) const {
  if (len_ == 0 || n < len_) return n;
  if (len_ == 1) {
    const void* p = std::memchr(hay, needle_[0], n);
    return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - hay) : n;
  }
  const size_t last = n - len_;  // the last position a match can start at
  const uint8_t b1 = needle_[rare1_];
  const uint8_t b2 = needle_[rare2_];
  size_t i = 0;
  size_t candidates = 0;
#if defined(__SSE2__)
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2));
  while (i + 15 <= last) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + rare1_));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + rare2_));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask != 0) {
      size_t c = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay + c, needle_.data(), len_) == 0) return c;
      mask &= mask - 1;
      ++candidates;
    }
    i += 16;
    // Dense candidates (more than one in eight positions): linear search.
    if (candidates > 16 + (i >> 3)) return find_kmp(hay, n, i);
  }
#endif
  for (; i <= last; ++i) {
    if (hay[i + rare1_] != b1 || hay[i + rare2_] != b2) continue;
    if (std::memcmp(hay + i, needle_.data(), len_) == 0) return i;
    if (++candidates > 16 + (i >> 3)) return find_kmp(hay, n, i + 1);
  }
  return n;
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

}  // namespace zt::engine
