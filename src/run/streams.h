// The two streams of the file in process: the file itself, only ever read,
// and its work file, written through a large page-aligned buffer that the
// run keeps for all its files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "search/aligned_buffer.h"

namespace zt {

using search::AlignedBuffer;

struct InputStream {
  int fd = -1;
  bool is_open() const { return fd >= 0; }
};

// A buffered writer. The append that needs a write-out and meets its failure
// is the one that returns false, so that the caller can name the operation
// whose bytes could not be stored. Large appends go to the file directly,
// together with what is buffered, without being copied.
class WorkStream {
 public:
  WorkStream(platform::FileSystem& fs, AlignedBuffer& buffer);
  // Over `capacity` bytes at `data` that another buffer owns (a part of it).
  WorkStream(platform::FileSystem& fs, uint8_t* data, size_t capacity);

  int fd = -1;
  bool is_open() const { return fd >= 0; }
  // Set once a write-out has failed; the stream then holds nothing more and
  // its pending bytes are dropped when it is closed.
  bool failed = false;

  void attach(int descriptor);
  void detach();

  // Each returns false, with errno set, when the write-out it met failed.
  bool append(const void* bytes, size_t n);
  bool append_byte(uint8_t c) {
    if (used_ < capacity_) {
      data_[used_++] = c;
      return true;
    }
    return append(&c, 1);
  }
  // n bytes, `count` times over: the replacements of a run of occurrences.
  bool append_repeated(const void* bytes, size_t n, size_t count);
  bool flush();
  // Drops what is buffered: for a work file that is about to be deleted,
  // whose write-out could only fail on a full disk and cost the clean-up.
  void discard() { used_ = 0; }
  // The free part of the buffer, for a caller that reads into it directly
  // (the copy of a file's leading bytes by hand).
  uint8_t* space() const { return data_ + used_; }
  size_t space_left() const { return capacity_ - used_; }
  void commit_filled(size_t n) { used_ += n; }
  // Counts bytes that reached the file, by this stream or by a kernel copy,
  // and starts their writeback every few MiB.
  void note_written(size_t n);

  // Holes: `n` zero bytes that the file is not to store, left behind what
  // is buffered, which is written out first (false, errno set, when that
  // fails). The next write-out starts that far on.
  bool skip(off_t n);
  // Before a write that does not go through the stream (a kernel copy):
  // what is buffered written out and the hole owed left behind.
  bool settle();
  // At the end of the copy: a file that ends in a hole gets its size.
  bool end_hole();

 private:
  bool write_out(struct iovec* iov, int count);
  bool leave_hole();

  platform::FileSystem& fs_;
  uint8_t* const data_;
  size_t capacity_;
  size_t used_ = 0;
  off_t written_ = 0;         // where the file's next byte goes (holes included)
  off_t writeback_from_ = 0;  // where the next early writeback starts
  off_t hole_ = 0;            // bytes to leave unwritten before the buffered ones
  off_t stored_to_ = 0;       // the end of the last bytes written: the file's size
};

}  // namespace zt
