// Finding the search string in a block of bytes.
//
// One byte: memchr. Longer strings: candidates are filtered by two rare bytes
// of the string, 64 positions at a time with AVX2 where the CPU has it (16
// with SSE2 elsewhere), and checked with memcmp; when the
// candidates come too densely for that to pay, the rest of the block is
// searched with Knuth-Morris-Pratt, so a search never costs more than a
// constant times the bytes it scans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zt::search {

class Searcher {
 public:
  // allow_avx2 false keeps the filter on SSE2, as on a CPU without AVX2.
  Searcher(const uint8_t* needle, size_t length, bool allow_avx2 = true);

  // Whether the filter runs on 32-byte vectors.
  bool uses_avx2() const { return avx2_; }

  size_t length() const { return len_; }

  // Whether every byte of the string is zero (the empty string too): its
  // occurrences may lie inside a file's holes.
  bool only_zero_bytes() const { return only_zeros_; }

  // The position of the first occurrence in hay[0, n), or n when there is none.
  size_t find(const uint8_t* hay, size_t n) const;

  // For a one-byte string: how many bytes at the start of hay[0, n) are it,
  // each one an occurrence.
  size_t run_length(const uint8_t* hay, size_t n) const;

  // The length of the longest end of hay[0, n) that is a start of the search
  // string shorter than the whole of it: the bytes that a match may still
  // grow from once more input comes. Meant for n below the string's length.
  size_t partial_suffix(const uint8_t* hay, size_t n) const;

 private:
  size_t find_kmp(const uint8_t* hay, size_t n, size_t from) const;

  std::array<uint8_t, 256> needle_{};
  size_t len_;
  bool only_zeros_ = true;
  bool avx2_;  // the filter runs on 32-byte vectors
  // Offsets of the two filter bytes within the string.
  size_t rare1_ = 0;
  size_t rare2_ = 0;
  // KMP failure function: fail_[k] is the length of the longest proper
  // border of needle[0, k).
  std::array<uint16_t, 257> fail_{};
};

}  // namespace zt::search
