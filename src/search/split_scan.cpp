#include "search/split_scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace zt::search {

namespace {

// Bytes each part reads at a time.
constexpr size_t kPartRead = size_t{256} << 10;

struct Found {
  off_t at = -1;        // the first occurrence that starts in the part, or -1
  int error = 0;        // errno of a failed read
  bool halted = false;  // told to stop before it was done
};

// The first occurrence that starts in [from, to).
Found first_in(platform::FileSystem& p, int fd, const Searcher& searcher, off_t from, off_t to,
               const std::atomic<bool>& halt) {
  const size_t len = searcher.length();
  Found found;
  std::unique_ptr<AlignedBuffer> owned;
  try {
    owned = std::make_unique<AlignedBuffer>(kPartRead + len);
  } catch (const std::bad_alloc&) {
    found.error = ENOMEM;
    return found;
  }
  AlignedBuffer& buffer = *owned;
  for (off_t at = from; at < to; at += static_cast<off_t>(kPartRead)) {
    if (halt.load(std::memory_order_relaxed)) {
      found.halted = true;
      return found;
    }
    // Each read reaches len - 1 bytes into the next, where an occurrence
    // that starts here may end.
    ssize_t n = pread_retrying(p, fd, buffer.data(), kPartRead + len - 1, at);
    if (n < 0) {
      found.error = errno;
      return found;
    }
    const auto got = static_cast<size_t>(n);
    size_t m = searcher.find(buffer.data(), got);
    if (m < got && at + static_cast<off_t>(m) < to) {
      found.at = at + static_cast<off_t>(m);
      return found;
    }
    if (got < kPartRead) return found;  // the end of the file
  }
  return found;
}

// Where a scan from the start in blocks of `block` stops at the occurrence
// that starts at `m`: the block that holds its last byte, with the held
// bytes that the block before it left.
void stop_at(platform::FileSystem& p, int fd, const Searcher& searcher, off_t m, off_t size,
             size_t block, ScanResult* stop) {
  const auto len = static_cast<off_t>(searcher.length());
  const auto b = static_cast<off_t>(block);
  const off_t k = (m + len - 1) / b;
  size_t held = 0;
  if (k > 0 && len > 1) {
    // As the block before would have: the longest end of it that begins the
    // string, looked for in its last len - 1 bytes.
    uint8_t tail[256];
    const off_t from = k * b - (len - 1);
    ssize_t n = pread_retrying(p, fd, tail, static_cast<size_t>(len - 1), from);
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
  stop->block_offset = k * b - static_cast<off_t>(held);
  stop->block_size = static_cast<size_t>(std::min(b, size - k * b));
}

}  // namespace

void split_scan(platform::FileSystem& fs, const StartThread& start, int fd, off_t size,
                const Searcher& searcher, size_t block_size, unsigned parts, ScanResult* stop,
                const std::atomic<bool>& halt, off_t shortest_part) {
  *stop = ScanResult{};
  if (searcher.length() == 0) return;
  const off_t part = std::max(shortest_part, (size + parts - 1) / parts);
  std::vector<Found> found(static_cast<size_t>((size + part - 1) / part));
  auto search_part = [&](size_t i) {
    const off_t from = static_cast<off_t>(i) * part;
    found[i] = first_in(fs, fd, searcher, from, std::min(size, from + part), halt);
  };
  std::vector<std::thread> threads;
  std::vector<size_t> own{0};  // the parts this thread searches itself
  for (size_t i = 1; i < found.size(); ++i) {
    std::thread t;
    if (start(&t, [&search_part, i] { search_part(i); }))
      threads.push_back(std::move(t));
    else
      own.push_back(i);
  }
  for (size_t i : own) search_part(i);
  for (auto& t : threads) t.join();
  for (const Found& f : found) {
    if (f.error != 0) {
      stop->ok = false;
      stop->error = f.error;
      return;
    }
    if (f.at >= 0) return stop_at(fs, fd, searcher, f.at, size, block_size, stop);
    if (f.halted) {
      stop->stopped = true;
      return;
    }
  }
}

}  // namespace zt::search
