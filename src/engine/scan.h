// The search of one file, block by block. It hands what it finds to a sink,
// as a searcher library hands matches to its caller: nothing until the
// file's first occurrence; from the block that holds it on, every byte once,
// in order, either as a piece of bytes that is no part of an occurrence or
// as an occurrence.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "engine/searcher.h"
#include "platform/platform.h"
#include "run/streams.h"

namespace zt::engine {

// Room in front of each block for the held bytes of a partial match.
inline constexpr size_t kHeldRoom = 4096;

class MatchSink {
 public:
  // Where a piece of bytes comes from, which names the write that stores it.
  enum class Piece {
    plain,        // outside any partial match
    held,         // held bytes of a partial match that failed
    after_held,   // the byte right after such held bytes
    held_at_end,  // held bytes at the end of the input
  };

  virtual ~MatchSink() = default;
  // The first occurrence lies in the block that starts at `block_offset`
  // (its held bytes included); the bytes before it hold no occurrence and
  // are not handed over. False stops the scan there: the sink wanted only to
  // know. Not called by a scan that hands over every byte.
  virtual bool first_match(off_t block_offset) = 0;
  virtual void bytes(const uint8_t* data, size_t n, Piece piece) = 0;
  // One occurrence.
  virtual void match() = 0;
  // `n` more occurrences right behind the last one (a one-byte string).
  virtual void match_run(size_t n) = 0;
  // After every read of the file, whatever it gave: a safe point.
  virtual void after_read() = 0;
};

struct ScanResult {
  bool ok = true;
  int error = 0;         // errno of the read that failed
  bool stopped = false;  // the sink stopped it at the first occurrence
  // Where it stopped: the block that holds the first occurrence, its held
  // bytes and the bytes read behind them; a scan resumed there goes on as
  // this one would have.
  off_t block_offset = 0;
  size_t block_held = 0;
  size_t block_size = 0;
};

// What a scan reads: by default the file from its current position to its
// end (read); else the bytes [from, to) by offset (pread), `to` -1 for the
// end. `every_byte` hands over every byte, also those before the first
// occurrence.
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
  // (a file that grows meanwhile is read on to its end).
  off_t known_size = -1;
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
  return r;
}

// One pread of up to `n` bytes at `at`, tried again when a signal cuts it
// short before it read anything.
ssize_t pread_retrying(platform::Platform& platform, int fd, void* buf, size_t n, off_t at);

// Reads the file in blocks of `buffer` (kHeldRoom bytes for held bytes, then
// the block), searching each block as a whole; the bytes at a block's end
// that may begin an occurrence are held in front of the next block. A scan
// that starts where no occurrence spans finds what a scan of the whole file
// finds from there on.
ScanResult scan_file(platform::Platform& platform, int fd, const Searcher& searcher,
                     const AlignedBuffer& buffer, MatchSink& sink, const ScanRange& range = {});

}  // namespace zt::engine
