// Where a file stores its bytes, as far as a search of it needs to know.
//
// An occurrence of a string that holds a byte other than zero holds a byte
// the file stores, so it reaches at most the string's length less one byte
// (a `strip`) into a hole from either side. A search therefore reads each
// run of stored bytes with a strip of the hole on either side of it (an
// `Extent`), and never the rest of a hole, which no occurrence can touch.
// A hole too short to leave a byte between its two strips is read as if it
// were stored. A string made only of zero bytes lies inside holes: its
// search reads them as stored bytes, as it reads a file without holes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>

#include "platform/platform.h"

namespace zt::search {

// An end that no file reaches: read on until the file ends.
inline constexpr off_t kNoEnd = std::numeric_limits<off_t>::max();

// What stored_from() found.
enum class Stored {
  range,   // [*start, *end) is the next range the file stores
  none,    // nothing is stored from there to the end
  all,     // the file system cannot tell: take every byte as stored
  failed,  // the query failed (errno set): a read error
};

// The next range that the file `fd` stores from `from` on.
Stored stored_from(platform::FileSystem& fs, int fd, off_t from, off_t* start, off_t* end);

// What a search reads of one run of stored bytes: [from, to), of which
// [data_from, data_to) is stored (short holes inside it included) and the
// bytes before and behind it are zeros of the holes beside it.
struct Extent {
  off_t from = 0;
  off_t data_from = 0;
  off_t data_to = kNoEnd;
  off_t to = kNoEnd;
  bool stored(off_t at) const { return at >= data_from && at < data_to; }
};

// The extents of one open file in turn, for a search string whose strips
// are `strip` bytes long, in a file whose end is `end` (its size at the
// open): a hole that reaches the end is the file's end, and one at its
// start or its end has a strip only on its stored side. One range the
// file system gave is kept, so that each extent costs about one query.
class Extents {
 public:
  Extents(platform::FileSystem& fs, int fd, size_t strip, off_t end)
      : fs_(fs), fd_(fd), strip_(static_cast<off_t>(strip)), end_(end) {}

  // The extent that holds `at`, read from `at` on, or the first one behind
  // it: 1; 0 where the file stores nothing from `at` on; -1 (errno set)
  // where the query failed.
  int next(off_t at, Extent* extent);

 private:
  Stored query(off_t at, off_t* start, off_t* end);

  platform::FileSystem& fs_;
  const int fd_;
  const off_t strip_;
  const off_t end_;
  // The last answer, good for every offset from `kept_from_` to the start
  // of its range (all of that is a hole).
  bool kept_ = false;
  Stored kept_answer_ = Stored::none;
  off_t kept_from_ = 0;
  off_t kept_start_ = 0;
  off_t kept_end_ = 0;
};

}  // namespace zt::search
