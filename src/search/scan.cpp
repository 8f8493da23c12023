#include "search/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "search/holes.h"

namespace zt::search {

namespace {

using Piece = MatchSink::Piece;
using Next = MatchSink::Next;

// `Scan`: the state of one scan: where the block lies, how many of its
// first bytes are held bytes not yet handed on (`held_not_handed_on_`), and,
// over holes, the extent it lies in.
class Scan {
 public:
  Scan(const Searcher& searcher, const AlignedBuffer& buffer, MatchSink& sink,
       const ScanRange& range)
      : searcher_(searcher),
        sink_(sink),
        len_(searcher.length()),
        base_(buffer.data() + kHeldRoom),
        block_(buffer.size() - kHeldRoom),
        started_(range.every_byte),
        // A string of zero bytes only lies in holes too: read them.
        over_holes_(range.holes && range.by_offset && range.known_size >= 0 &&
                    !searcher.only_zero_bytes()) {}

  ScanResult run(platform::FileSystem& fs, int fd, const ScanRange& range) {
    if (over_holes_) return run_over_holes(fs, fd, range);
    size_t held = 0;              // just in front of base_
    off_t consumed = range.from;  // file bytes read so far
    if (range.held + range.first_block > 0) {
      // The block at which an earlier scan stopped, read again whole, its
      // held bytes in front: the scan goes on exactly as that one would have.
      ssize_t got = reread(fs, fd, range);
      if (got < 0) return read_failed(errno);
      held = std::min(static_cast<size_t>(got), range.held);
      consumed += static_cast<off_t>(held);
      const ssize_t behind = got - static_cast<ssize_t>(held);
      on_block(held, static_cast<size_t>(behind), consumed, &held);
      // The block in which the look met the file's end ends it again: no more reads.
      if (halted() || got == 0 || at_known_end(range, behind, consumed))
        return finish(range, consumed, held);
    }
    for (;;) {
      ssize_t n = read_block(fs, fd, range, consumed);
      if (n < 0 && errno == EINTR) {
        if (!go_on(sink_.after_read())) return finish(range, consumed, held);
        continue;
      }
      if (n < 0) return read_failed(errno);
      on_block(held, static_cast<size_t>(n), consumed, &held);
      if (halted() || n == 0 || at_known_end(range, n, consumed))
        return finish(range, consumed, held);
    }
  }

  // run() over a file with holes: extent by extent (search/holes.h), each
  // read in blocks from its start; at an extent's end no occurrence goes
  // on, and the hole behind it is handed on unread.
  ScanResult run_over_holes(platform::FileSystem& fs, int fd, const ScanRange& range) {
    const off_t limit = range.to >= 0 ? range.to : kNoEnd;  // nothing read from there on
    const off_t end = range.to >= 0 ? range.to : range.known_size;
    Extents extents(fs, fd, len_ - 1, range.known_size);
    size_t held = 0;
    off_t consumed = range.from;
    int found = extents.next(consumed, &extent_);
    if (found < 0) return read_failed(errno);
    if (range.held + range.first_block > 0) {
      // As run() does; where nothing is stored there any more, the file
      // was changed meanwhile, and what is read is taken as holes.
      if (found == 0) extent_ = Extent{consumed, kNoEnd, kNoEnd, consumed};
      ssize_t got = reread(fs, fd, range);
      if (got < 0) return read_failed(errno);
      held = std::min(static_cast<size_t>(got), range.held);
      consumed += static_cast<off_t>(held);
      on_block(held, static_cast<size_t>(got) - held, consumed, &held);
      if (halted() || got == 0) return finish(range, consumed, held);
    }
    for (;;) {
      // The hole before the extent, or the one to the end: never read. No
      // occurrence spans it, so what is held in front of it begins none.
      const off_t hole_to = found > 0 ? std::min(extent_.from, limit) : std::max(consumed, end);
      if (hole_to > consumed) {
        if (!end_extent(&held, consumed) ||
            (started_ && !go_on(sink_.zeros(hole_to - consumed, Piece::unheld))))
          return finish(range, consumed, 0);
        consumed = hole_to;
      }
      if (found == 0 || consumed >= limit) return finish(range, consumed, held);
      const off_t to = std::min(extent_.to, limit);
      while (consumed < to) {
        const auto want = static_cast<size_t>(std::min<off_t>(off_t(block_), to - consumed));
        ssize_t n = fs.pread(fd, base_, want, consumed);
        if (n < 0 && errno == EINTR) {
          if (!go_on(sink_.after_read())) return finish(range, consumed, held);
          continue;
        }
        if (n < 0) return read_failed(errno);
        on_block(held, static_cast<size_t>(n), consumed, &held);
        if (halted() || n == 0 || (static_cast<size_t>(n) < want && consumed == range.known_size))
          return finish(range, consumed, held);
      }
      if (consumed >= limit) return finish(range, consumed, held);
      if (!end_extent(&held, consumed)) return finish(range, consumed, 0);
      found = extents.next(consumed, &extent_);
      if (found < 0) return read_failed(errno);
    }
  }

  // An extent's end: no occurrence reaches past it, so its held bytes are
  // handed on as none. False when the scan is to end.
  bool end_extent(size_t* held, off_t consumed) {
    const size_t n = *held;
    *held = 0;
    return n == 0 || !started_ ||
           emit(base_ - n, n, consumed - static_cast<off_t>(n), Piece::held_at_input_end);
  }

 private:
  // Takes the sink's answer: false when the scan is to end.
  bool go_on(Next next) {
    if (next == Next::go_on) return true;
    if (halt_ == Next::go_on) halt_ = next;
    return false;
  }
  bool halted() const { return halt_ != Next::go_on; }

  ScanResult read_failed(int err) const {
    ScanResult r;
    r.ok = false;
    r.error = err;
    return r;
  }

  // One read's `n` bytes behind the `held` ones: searched, and the new held
  // bytes moved in front of the next block.
  void on_block(size_t held, size_t n, off_t& consumed, size_t* next_held) {
    if (!go_on(sink_.after_read())) return;
    if (n == 0) return;
    uint8_t* data = base_ - held;
    size_t size = held + n;
    block_offset_ = consumed - static_cast<off_t>(held);
    block_held_ = held;
    block_size_ = n;
    consumed += static_cast<off_t>(n);
    held_not_handed_on_ = held;
    *next_held = search(data, size);
    if (halted()) return;
    std::memmove(base_ - *next_held, data + size - *next_held, *next_held);
  }

  // At the end of the input the held bytes were no occurrence after all.
  ScanResult finish(const ScanRange& range, off_t consumed, size_t held) {
    if (!halted() && held > 0 && started_)
      emit(base_ - held, held, consumed - static_cast<off_t>(held), Piece::held_at_input_end);
    ScanResult r;
    r.holes = over_holes_;
    if (halt_ == Next::fail) {
      r.sink_failed = true;
      return r;
    }
    if (halt_ == Next::stop) {
      r.stopped = true;
      r.at_first = stopped_at_first_;
      r.block_offset = block_offset_;
      r.block_held = block_held_;
      r.block_size = block_size_;
      return r;
    }
    // A scan meant to reach the end fstat gave, and that ended before it.
    r.cut_short = range.known_size >= 0 && (range.to < 0 || range.to == range.known_size) &&
                  consumed < range.known_size;
    return r;
  }

  // A short read that ends where fstat said the file ends.
  bool at_known_end(const ScanRange& range, ssize_t n, off_t consumed) const {
    return range.known_size > 0 && range.to < 0 && consumed == range.known_size &&
           static_cast<size_t>(n) < block_;
  }

  ssize_t reread(platform::FileSystem& fs, int fd, const ScanRange& range) const {
    return pread_retrying(fs, fd, base_ - range.held, range.held + range.first_block, range.from);
  }

  ssize_t read_block(platform::FileSystem& fs, int fd, const ScanRange& range, off_t offset) const {
    if (!range.by_offset) return fs.read(fd, base_, block_);
    size_t want = block_;
    if (range.to >= 0) want = static_cast<size_t>(std::min<off_t>(range.to - offset, off_t(want)));
    return want == 0 ? 0 : fs.pread(fd, base_, want, offset);
  }

  // Searches one block (held bytes first); hands on the bytes that are no
  // part of an occurrence and returns how many bytes at its end are held for
  // the next.
  size_t search(const uint8_t* data, size_t size) {
    size_t pos = 0;
    if (len_ > 0) {
      for (;;) {
        size_t m = pos + searcher_.find(data + pos, size - pos);
        if (m >= size) break;
        if (!started_ && !start()) return 0;
        if (!hand_on_unmatched(data, pos, m) || !go_on(sink_.match())) return 0;
        pos = m + len_;
        if (len_ == 1 && pos < size && data[pos] == data[m]) {
          // A one-byte string that fills the bytes after it: the whole run
          // of occurrences at once.
          size_t run = searcher_.run_length(data + pos, size - pos);
          if (!go_on(sink_.match_run(run))) return 0;
          pos += run;
        }
      }
    }
    size_t tail_from = pos;
    if (len_ > 1 && size - pos > len_ - 1) tail_from = size - (len_ - 1);
    size_t held = len_ > 1 ? searcher_.partial_suffix(data + tail_from, size - tail_from) : 0;
    if (started_ && !hand_on_unmatched(data, pos, size - held)) return 0;
    return held;
  }

  // The first occurrence: from here on every byte is handed over, unless
  // the sink stops the scan.
  bool start() {
    started_ = true;
    Next next = sink_.first_match(block_offset_);
    if (next == Next::stop) stopped_at_first_ = true;
    return go_on(next);
  }

  // hand_on_unmatched(): hands data[from, to), bytes that are no part of an
  // occurrence, to the sink as their pieces.
  bool hand_on_unmatched(const uint8_t* data, size_t from, size_t to) {
    if (from < held_not_handed_on_) {
      size_t end = to < held_not_handed_on_ ? to : held_not_handed_on_;
      if (!emit_at(data, from, end, Piece::held_in_front)) return false;
      from = end;
      if (from < to) {
        if (!emit_at(data, from, from + 1, Piece::first_read_behind_held)) return false;
        ++from;
      }
    }
    held_not_handed_on_ = 0;
    return from >= to || emit_at(data, from, to, Piece::unheld);
  }
  bool emit_at(const uint8_t* data, size_t from, size_t to, Piece piece) {
    return emit(data + from, to - from, block_offset_ + static_cast<off_t>(from), piece);
  }

  // emit(): `n` bytes at `p`, which lie at `at` in the file, as one piece:
  // those that the file stores as bytes, those of its holes as zeros.
  bool emit(const uint8_t* p, size_t n, off_t at, Piece piece) {
    const off_t end = at + static_cast<off_t>(n);
    if (at >= extent_.data_from && end <= extent_.data_to) return go_on(sink_.bytes(p, n, piece));
    while (at < end) {
      const bool stored = extent_.stored(at);
      off_t to = end;
      if (at < extent_.data_from)
        to = std::min(end, extent_.data_from);
      else if (stored)
        to = std::min(end, extent_.data_to);
      const auto k = static_cast<size_t>(to - at);
      if (!go_on(stored ? sink_.bytes(p, k, piece) : sink_.zeros(to - at, piece))) return false;
      p += k;
      at = to;
    }
    return true;
  }

  const Searcher& searcher_;
  MatchSink& sink_;
  const size_t len_;
  uint8_t* const base_;
  const size_t block_;
  bool started_;  // bytes are handed on (after the first occurrence)
  Next halt_ = Next::go_on;
  bool stopped_at_first_ = false;
  off_t block_offset_ = 0;  // file offset of the block's first byte (held bytes included)
  size_t block_held_ = 0;
  size_t block_size_ = 0;
  size_t held_not_handed_on_ = 0;
  const bool over_holes_;
  // The extent being read; without holes the whole file, all of it stored.
  Extent extent_{};
};

}  // namespace

MatchSink::Next MatchSink::zeros(off_t n, Piece piece) {
  static const uint8_t kZeros[4096] = {};
  while (n > 0) {
    const size_t k = n < off_t(sizeof kZeros) ? static_cast<size_t>(n) : sizeof kZeros;
    if (Next next = bytes(kZeros, k, piece); next != Next::go_on) return next;
    n -= static_cast<off_t>(k);
  }
  return Next::go_on;
}

ssize_t pread_retrying(platform::FileSystem& fs, int fd, void* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t got = fs.pread(fd, buf, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ScanResult scan_file(platform::FileSystem& fs, int fd, const Searcher& searcher,
                     const AlignedBuffer& buffer, MatchSink& sink, const ScanRange& range) {
  Scan scan(searcher, buffer, sink, range);
  return scan.run(fs, fd, range);
}

}  // namespace zt::search
