// The search of one file, block by block. It hands what it finds to a sink,
// as a searcher library hands matches to its caller: nothing until the
// file's first occurrence; from the block that holds it on, every byte once,
// in order, either as a piece of bytes that is no part of an occurrence or
// as an occurrence. The sink answers each call with what the scan does
// next, so that a failure or a stop travels back as a value. A scan of a
// file with holes (`ScanRange::holes`) reads only what the file stores and
// the strips of zeros beside it (search/holes.h), and hands on the zeros of
// a hole that are no part of an occurrence by their count alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "search/aligned_buffer.h"
#include "search/searcher.h"

namespace zt::search {

// Room in front of each block for the held bytes of a partial match.
inline constexpr size_t kHeldRoom = 4096;

class MatchSink {
 public:
  // `Piece`: where in the scan the bytes of a bytes() call lie.
  enum class Piece {
    unheld,                  // read in a block, never held
    held_in_front,           // held in front of a block, which shows they begin no occurrence
    first_read_behind_held,  // the block's first byte read, handed on right behind those
    held_at_input_end,       // held when the input ended: no occurrence either
  };
  // What the scan does after a call: go on; stop there (the sink has what it
  // wanted, or was told to stop); or stop because the sink failed (the sink
  // keeps why).
  enum class Next { go_on, stop, fail };

  virtual ~MatchSink() = default;
  // The first occurrence lies in the block that starts at `block_offset`
  // (its held bytes included); the bytes before it hold no occurrence and
  // are not handed over. Not called by a scan that hands over every byte.
  virtual Next first_match(off_t block_offset) = 0;
  virtual Next bytes(const uint8_t* data, size_t n, Piece piece) = 0;
  // `n` zero bytes of a hole that are no part of an occurrence, as the
  // piece they would be handed on as bytes; by default handed on as bytes.
  virtual Next zeros(off_t n, Piece piece);
  // One occurrence.
  virtual Next match() = 0;
  // `n` more occurrences right behind the last one (a one-byte string).
  virtual Next match_run(size_t n) = 0;
  // After every read of the file, whatever it gave: where a scan may be
  // told to stop.
  virtual Next after_read() = 0;
};

struct ScanResult {
  bool ok = true;            // false: a read failed
  int error = 0;             // errno of the read that failed
  bool stopped = false;      // the sink stopped it
  bool at_first = false;     // ... at the first occurrence: the block fields say where
  bool sink_failed = false;  // the sink failed; it knows why
  // The file ended before the size it had at its open: it was cut short
  // while it was read.
  bool cut_short = false;
  // Where it stopped at the first occurrence: the block that holds it, its
  // held bytes and the bytes read behind them; a scan resumed there goes on
  // as this one would have.
  off_t block_offset = 0;
  size_t block_held = 0;
  size_t block_size = 0;
  // It went over the file's holes: a scan resumed from it does too.
  bool holes = false;
};

// `ScanRange`: by default the file from its position to its end (read);
// `by_offset`, the bytes [from, to) (pread), `to` -1 for the end.
// `every_byte`: also the bytes before the first occurrence are handed over.
struct ScanRange {
  off_t from = 0;
  off_t to = -1;
  bool by_offset = false;
  bool every_byte = false;
  // Resuming where a scan stopped (by offset): the block at `from` is `held`
  // held bytes and `first_block` bytes read behind them.
  size_t held = 0;
  size_t first_block = 0;
  // The size fstat gave, or -1: a read that gives less than it asked and
  // ends right there is taken as the end, without one more read to see it
  // (a file that grows meanwhile is read on to its end); an end before it,
  // in a scan to the end or to that size, is a file cut short.
  off_t known_size = -1;
  // The file may have holes (it stores less than its size): they are not
  // read where no occurrence can lie. Only by offset, with a known size,
  // and for a string with a byte other than zero.
  bool holes = false;
};

// The range that resumes a scan where `stopped` stopped, in a file of
// `known_size` bytes (or -1).
inline ScanRange resume_at(const ScanResult& stopped, off_t known_size) {
  ScanRange r;
  r.known_size = known_size;
  r.from = stopped.block_offset;
  r.by_offset = true;
  r.held = stopped.block_held;
  r.first_block = stopped.block_size;
  r.holes = stopped.holes;
  return r;
}

// One pread of up to `n` bytes at `at`, tried again when a signal cuts it
// short before it read anything.
ssize_t pread_retrying(platform::FileSystem& fs, int fd, void* buf, size_t n, off_t at);

// scan_file(): reads in blocks of `buffer` (kHeldRoom for held bytes, then
// the block) and searches each whole; a block's last bytes that may begin an
// occurrence are held in front of the next. Started where no occurrence
// spans, it finds what a whole-file scan finds from there.
ScanResult scan_file(platform::FileSystem& fs, int fd, const Searcher& searcher,
                     const AlignedBuffer& buffer, MatchSink& sink, const ScanRange& range = {});

}  // namespace zt::search
