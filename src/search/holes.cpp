#include "search/holes.h"

#include <cerrno>

namespace zt::search {

Stored stored_from(platform::FileSystem& fs, int fd, off_t from, off_t* start, off_t* end) {
  if (fs.next_data(fd, from, start, end) == 0) return Stored::range;
  switch (errno) {
    case ENXIO: return Stored::none;
    case EINVAL:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return Stored::all;
    default: return Stored::failed;
  }
}

Stored Extents::query(off_t at, off_t* start, off_t* end) {
  if (kept_ && at >= kept_from_) {
    if (kept_answer_ == Stored::none) return Stored::none;
    if (at < kept_end_) {
      *start = at > kept_start_ ? at : kept_start_;
      *end = kept_end_;
      return Stored::range;
    }
  }
  const Stored answer = stored_from(fs_, fd_, at, start, end);
  kept_ = answer == Stored::range || answer == Stored::none;
  kept_answer_ = answer;
  kept_from_ = at;
  kept_start_ = *start;
  kept_end_ = *end;
  return answer;
}

int Extents::next(off_t at, Extent* extent) {
  off_t start = 0;
  off_t end = 0;
  switch (query(at, &start, &end)) {
    case Stored::none: return 0;
    case Stored::failed: return -1;
    case Stored::all: *extent = Extent{at, at, kNoEnd, kNoEnd}; return 1;
    case Stored::range: break;
  }
  // The hole before it: a strip of it is read, unless it is too short to
  // leave anything unread (or `at` lies in that strip already).
  extent->from = start - at > strip_ ? start - strip_ : at;
  extent->data_from = start;
  for (;;) {
    off_t next_start = 0;
    off_t next_end = 0;
    switch (query(end, &next_start, &next_end)) {
      case Stored::failed: return -1;
      case Stored::all:
        // From here on the file system cannot tell: read on to the end.
        extent->data_to = kNoEnd;
        extent->to = kNoEnd;
        return 1;
      case Stored::none: {
        // A hole to the end: its strip, unless nothing would be left unread.
        const off_t last = end_ > end ? end_ : end;
        extent->data_to = end;
        extent->to = last - end > strip_ ? end + strip_ : last;
        return 1;
      }
      case Stored::range: break;
    }
    if (next_start - end > 2 * strip_) {
      extent->data_to = end;
      extent->to = end + strip_;
      return 1;
    }
    // A hole too short to leave a byte between its strips: read through.
    end = next_end;
  }
}

}  // namespace zt::search
