#include "engine/read_ahead.h"

#include <algorithm>
#include <cerrno>

namespace zt::engine {

namespace {

// A file up to this size touches little of a worker's buffer; larger ones
// are scanned by a few workers at a time, and the pages they touched are
// given back after, so that memory stays fixed however many workers run.
constexpr off_t kSmallFile = off_t{256} << 10;
constexpr unsigned kBigScans = 4;

// Stops at the first occurrence: the main loop goes on from there.
class FirstOccurrence final : public MatchSink {
 public:
  bool first_match(off_t) override { return false; }
  void bytes(const uint8_t*, size_t, Piece) override {}
  void match() override {}
  void match_run(size_t) override {}
  void after_read() override {}
};

}  // namespace

Probe open_candidate(platform::Platform& platform, const std::string& path, size_t block_size) {
  Probe probe;
  platform::FileInfo listed;
  const char* p = path.c_str();
  // As the listing does: gone or not an ordinary file, passed over; a name
  // the system refuses to look at goes on to its open, which says why.
  if (platform.lstat(p, &listed) == 0) {
    if (!listed.is_regular()) return probe;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return probe;
  }
  probe.kind = Probe::Kind::open_failed;
  probe.fd = platform.open_read(p);
  if (probe.fd < 0 || platform.check_writable(p) != 0) {
    probe.error = errno;
    return probe;
  }
  if (platform.fstat(probe.fd, &probe.info) != 0) {
    probe.kind = Probe::Kind::bind_failed;
    probe.error = errno;
    return probe;
  }
  probe.kind = probe.info.is_regular() ? Probe::Kind::found : Probe::Kind::not_regular;
  if (probe.kind == Probe::Kind::found && probe.info.size > static_cast<off_t>(block_size))
    platform.advise_sequential(probe.fd);
  return probe;
}

void scan_candidate(platform::Platform& platform, Probe* probe, const Searcher& searcher,
                    const AlignedBuffer& buffer) {
  FirstOccurrence sink;
  ScanRange from_start;
  from_start.by_offset = true;
  probe->stop = scan_file(platform, probe->fd, searcher, buffer, sink, from_start);
  if (!probe->stop.ok) {
    probe->kind = Probe::Kind::read_failed;
    probe->error = probe->stop.error;
  } else if (!probe->stop.stopped) {
    probe->kind = Probe::Kind::unchanged;
    if (platform.close(probe->fd) != 0) probe->close_error = errno;
    probe->fd = -1;
  }
}

ReadAhead::ReadAhead(platform::Platform& platform, const Searcher& searcher, size_t block_size,
                     std::vector<std::string> paths, unsigned workers, size_t window)
    : platform_(platform),
      searcher_(searcher),
      block_size_(block_size),
      paths_(std::move(paths)),
      window_(window),
      slots_(window) {
  for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
  stop_ = true;
  room_epoch_.fetch_add(1);
  room_epoch_.notify_all();
  { std::lock_guard<std::mutex> lock(big_mutex_); }
  big_.notify_all();
  for (auto& t : threads_) t.join();
  // Probes done and never taken still hold their files open.
  for (size_t i = next_take_; i < next_claim_; ++i) {
    Slot& slot = slots_[i % window_];
    if (slot.done && slot.probe.fd >= 0) platform_.close(slot.probe.fd);
  }
}

bool ReadAhead::claim(size_t* i) {
  for (;;) {
    if (stop_) return false;
    size_t c = next_claim_.load();
    if (c >= paths_.size()) return false;
    if (c < next_take_.load() + window_) {
      if (next_claim_.compare_exchange_weak(c, c + 1)) {
        *i = c;
        return true;
      }
      continue;
    }
    // The window is full: wait until the main loop has taken a quarter of it.
    unsigned epoch = room_epoch_.load();
    if (stop_ || next_claim_.load() < next_take_.load() + window_) continue;
    room_epoch_.wait(epoch);
  }
}

void ReadAhead::work() {
  // Signals are the main thread's: it holds them off during a swap, and a
  // worker must not take one for it.
  platform_.block_signals();
  AlignedBuffer buffer(kHeldRoom + block_size_);
  size_t i = 0;
  while (claim(&i)) {
    Probe probe = open_candidate(platform_, paths_[i], block_size_);
    if (probe.kind == Probe::Kind::found) scan(&probe, buffer);
    Slot& slot = slots_[i % window_];
    slot.probe = probe;
    slot.done.store(true);
    slot.done.notify_one();
  }
}

void ReadAhead::scan(Probe* probe, const AlignedBuffer& buffer) {
  const bool big = probe->info.size > kSmallFile && buffer.size() > kHeldRoom + kSmallFile;
  if (big) {
    std::unique_lock<std::mutex> lock(big_mutex_);
    big_.wait(lock, [&] { return stop_ || big_scans_ < kBigScans; });
    ++big_scans_;
  }
  scan_candidate(platform_, probe, searcher_, buffer);
  if (!big) return;
  platform_.discard_pages(buffer.data() + kHeldRoom + kSmallFile,
                          buffer.size() - kHeldRoom - kSmallFile);
  {
    std::lock_guard<std::mutex> lock(big_mutex_);
    --big_scans_;
  }
  big_.notify_one();
}

Probe ReadAhead::take(size_t i) {
  Slot& slot = slots_[i % window_];
  slot.done.wait(false);
  Probe probe = slot.probe;
  slot.done.store(false);
  next_take_.store(i + 1);
  if ((i + 1) % std::max<size_t>(1, window_ / 4) == 0) {
    room_epoch_.fetch_add(1);
    room_epoch_.notify_all();
  }
  return probe;
}

}  // namespace zt::engine
