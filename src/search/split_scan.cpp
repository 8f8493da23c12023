#include "search/split_scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "search/holes.h"

namespace zt::search {

namespace {

// Bytes each part reads at a time.
constexpr size_t kPartRead = size_t{256} << 10;

struct Found {
  off_t at = -1;        // the first occurrence that starts in the part, or -1
  Extent extent{};      // the extent that holds it (the whole file without holes)
  int error = 0;        // errno of a failed read
  bool halted = false;  // told to stop before it was done
};

// The first occurrence that starts in [from, to), reading no byte at or
// behind `read_end` (kNoEnd: to the file's end), into `*found`: true when
// the part is done with it (found, failed, halted or at the file's end).
bool first_in(platform::FileSystem& p, int fd, const Searcher& searcher, AlignedBuffer& buffer,
              off_t from, off_t to, off_t read_end, const std::atomic<bool>& halt, Found* found) {
  const size_t len = searcher.length();
  for (off_t at = from; at < to; at += static_cast<off_t>(kPartRead)) {
    if (halt.load(std::memory_order_relaxed)) {
      found->halted = true;
      return true;
    }
    // Each read reaches len - 1 bytes into the next, where an occurrence
    // that starts here may end.
    size_t want = kPartRead + len - 1;
    if (read_end - at < static_cast<off_t>(want)) want = static_cast<size_t>(read_end - at);
    ssize_t n = pread_retrying(p, fd, buffer.data(), want, at);
    if (n < 0) {
      found->error = errno;
      return true;
    }
    const auto got = static_cast<size_t>(n);
    size_t m = searcher.find(buffer.data(), got);
    if (m < got && at + static_cast<off_t>(m) < to) {
      found->at = at + static_cast<off_t>(m);
      return true;
    }
    if (got < std::min(want, kPartRead)) return true;  // the end of the file
  }
  return false;
}

// The part [from, to) of a file: its first occurrence, and the extent that
// holds it. Over holes, from `extent` (the first extent that reaches into
// the part) on, each extent read only where an occurrence that starts in
// the part may lie.
Found search_part(platform::FileSystem& p, int fd, const Searcher& searcher, off_t from, off_t to,
                  bool holes, off_t size, Extent extent, const std::atomic<bool>& halt) {
  const size_t len = searcher.length();
  Found found;
  std::unique_ptr<AlignedBuffer> owned;
  try {
    owned = std::make_unique<AlignedBuffer>(kPartRead + len);
  } catch (const std::bad_alloc&) {
    found.error = ENOMEM;
    return found;
  }
  if (!holes) {
    first_in(p, fd, searcher, *owned, from, to, kNoEnd, halt, &found);
    return found;
  }
  Extents extents(p, fd, len - 1, size);
  const off_t strip = static_cast<off_t>(len - 1);
  while (extent.from < to) {
    const off_t read_end = std::min(extent.to, to > kNoEnd - strip ? kNoEnd : to + strip);
    if (first_in(p, fd, searcher, *owned, std::max(from, extent.from), std::min(to, extent.to),
                 read_end, halt, &found)) {
      found.extent = extent;
      return found;
    }
    if (extent.to >= to) break;
    const int next = extents.next(extent.to, &extent);
    if (next < 0) found.error = errno;
    if (next <= 0) break;
  }
  return found;
}

// Where a scan from the start in blocks of `block` stops at the occurrence
// that starts at `m`: the block that holds its last byte, with the held
// bytes that the block before it left. Over holes each extent is read in
// blocks from its start, and an extent's first block holds no held bytes.
void stop_at(platform::FileSystem& p, int fd, const Searcher& searcher, off_t m,
             const Extent& extent, off_t size, size_t block, ScanResult* stop) {
  const auto len = static_cast<off_t>(searcher.length());
  const auto b = static_cast<off_t>(block);
  const off_t start = extent.from + (m + len - 1 - extent.from) / b * b;
  size_t held = 0;
  if (start > extent.from && len > 1) {
    // As the block before would have: the longest end of it that begins the
    // string, looked for in its last len - 1 bytes.
    uint8_t tail[256];
    const off_t from = std::max(extent.from, start - (len - 1));
    ssize_t n = pread_retrying(p, fd, tail, static_cast<size_t>(start - from), from);
    if (n < 0) {
      stop->ok = false;
      stop->error = errno;
      return;
    }
    held = searcher.partial_suffix(tail, static_cast<size_t>(n));
  }
  stop->stopped = true;
  stop->at_first = true;
  stop->block_held = held;
  stop->block_offset = start - static_cast<off_t>(held);
  stop->block_size = static_cast<size_t>(std::min({b, size - start, extent.to - start}));
}

// The first extent that reaches into each part of `part` bytes, in turn
// from the file's start (`(*none)[i]`: none does); false (errno set) where
// a query failed.
bool first_extents(platform::FileSystem& fs, int fd, const Searcher& searcher, off_t size,
                   off_t part, std::vector<Extent>* first, std::vector<bool>* none) {
  Extents extents(fs, fd, searcher.length() - 1, size);
  Extent e;
  int got = extents.next(0, &e);
  for (size_t i = 0; i < first->size(); ++i) {
    const off_t from = static_cast<off_t>(i) * part;
    while (got > 0 && e.to <= from) got = extents.next(e.to, &e);
    if (got < 0) return false;
    (*first)[i] = e;
    (*none)[i] = got == 0 || e.from >= std::min(size, from + part);
  }
  return true;
}

}  // namespace

void split_scan(platform::FileSystem& fs, const StartThread& start, int fd, off_t size,
                const Searcher& searcher, size_t block_size, unsigned parts, ScanResult* stop,
                const std::atomic<bool>& halt, off_t shortest_part, bool holes) {
  *stop = ScanResult{};
  if (searcher.length() == 0) return;
  // A string of zero bytes only lies in holes too: they are read.
  holes = holes && !searcher.only_zero_bytes();
  stop->holes = holes;
  const off_t part = std::max(shortest_part, (size + parts - 1) / parts);
  const size_t count = static_cast<size_t>((size + part - 1) / part);
  std::vector<Found> found(count);
  // Over holes, each part starts from the first extent that reaches into
  // it, found here in turn from the file's start, so that each part knows
  // where the extent that holds its occurrence begins.
  std::vector<Extent> first(count);
  std::vector<bool> none(count, false);  // no extent reaches into the part
  if (holes && !first_extents(fs, fd, searcher, size, part, &first, &none)) {
    stop->ok = false;
    stop->error = errno;
    return;
  }
  auto search = [&](size_t i) {
    if (none[i]) return;
    const off_t from = static_cast<off_t>(i) * part;
    found[i] = search_part(fs, fd, searcher, from, std::min(size, from + part), holes, size,
                           first[i], halt);
  };
  std::vector<std::thread> threads;
  std::vector<size_t> own{0};  // the parts this thread searches itself
  for (size_t i = 1; i < found.size(); ++i) {
    std::thread t;
    if (start(&t, [&search, i] { search(i); }))
      threads.push_back(std::move(t));
    else
      own.push_back(i);
  }
  for (size_t i : own) search(i);
  for (auto& t : threads) t.join();
  for (const Found& f : found) {
    if (f.error != 0) {
      stop->ok = false;
      stop->error = f.error;
      return;
    }
    if (f.at >= 0) return stop_at(fs, fd, searcher, f.at, f.extent, size, block_size, stop);
    if (f.halted) {
      stop->stopped = true;
      return;
    }
  }
}

}  // namespace zt::search
