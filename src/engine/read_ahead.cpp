#include "engine/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/split_scan.h"

namespace zt::engine {

namespace {

// A file up to this size fits a worker's own buffer; larger ones are
// scanned by a few workers at a time, in whole-block buffers they share.
constexpr off_t kSmallFile = off_t{256} << 10;
constexpr unsigned kBigScans = 4;
// Threads of a file from kSplitFrom on.
constexpr unsigned kSplitParts = 4;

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

Probe open_candidate(platform::Platform& platform, const Candidate& candidate, size_t block_size) {
  Probe probe;
  platform::FileInfo listed;
  const char* p = candidate.path.c_str();
  // As the listing does: gone or not an ordinary file, passed over; a name
  // the system refuses to look at goes on to its open, which says why. What
  // the listing said needs no second look.
  if (candidate.kind == platform::EntryKind::other) return probe;
  if (candidate.kind == platform::EntryKind::unknown) {
    if (platform.lstat(p, &listed) == 0) {
      if (!listed.is_regular()) return probe;
    } else {
      probe.lstat_error = errno;
      if (errno == ENOENT || errno == ENOTDIR) {
        probe.kind = Probe::Kind::missing;
        return probe;
      }
    }
  }
  probe.kind = Probe::Kind::open_failed;
  probe.fd = platform.open_read(p);
  if (probe.fd < 0 || platform.check_writable(probe.fd, p) != 0) {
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
  from_start.known_size = probe->info.size;
  probe->stop = scan_file(platform, probe->fd, searcher, buffer, sink, from_start);
  finish_scan(platform, probe);
}

void finish_scan(platform::Platform& platform, Probe* probe) {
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
                     std::vector<Candidate> candidates, unsigned workers, size_t window)
    : platform_(platform),
      searcher_(searcher),
      block_size_(block_size),
      candidates_(std::move(candidates)),
      window_(window),
      slots_(window) {
  // Starting a thread costs the starter a fraction of a millisecond and at
  // times several, so the main loop starts one, which starts the others and
  // then works as they do: the loop takes its first probes meanwhile.
  threads_.reserve(workers > 1 ? workers - 1 : 0);
  starter_ = std::thread([this, workers] {
    for (unsigned w = 1; w < workers && !stop_; ++w) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer workers, the same probes
      }
    }
    work();
  });
}

ReadAhead::~ReadAhead() {
  stop_ = true;
  room_epoch_.fetch_add(1);
  room_epoch_.notify_all();
  { std::lock_guard<std::mutex> lock(big_mutex_); }
  big_.notify_all();
  starter_.join();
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
    if (c >= candidates_.size()) return false;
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
  // A worker's own buffer is for small files; read whole in one go, they
  // end where a full block would.
  AlignedBuffer buffer(kHeldRoom + std::min(block_size_, static_cast<size_t>(kSmallFile)));
  size_t i = 0;
  while (claim(&i)) {
    Probe probe = open_candidate(platform_, candidates_[i], block_size_);
    if (probe.kind == Probe::Kind::found) scan(&probe, buffer);
    Slot& slot = slots_[i % window_];
    slot.probe = probe;
    slot.done.store(true);
    slot.done.notify_one();
  }
}

void ReadAhead::scan(Probe* probe, const AlignedBuffer& small) {
  if (probe->info.size <= static_cast<off_t>(small.size() - kHeldRoom)) {
    scan_candidate(platform_, probe, searcher_, small);
    return;
  }
  // Larger files take one of a few whole-block buffers, so that memory
  // stays fixed however many workers run.
  AlignedBuffer* big = nullptr;
  {
    std::unique_lock<std::mutex> lock(big_mutex_);
    big_.wait(lock, [&] { return stop_ || !free_big_.empty() || big_buffers_.size() < kBigScans; });
    // Stopped with every buffer taken: the probe is never taken anyway.
    if (free_big_.empty() && big_buffers_.size() >= kBigScans) return;
    if (free_big_.empty()) {
      big_buffers_.push_back(std::make_unique<AlignedBuffer>(kHeldRoom + block_size_));
      free_big_.push_back(big_buffers_.back().get());
    }
    big = free_big_.back();
    free_big_.pop_back();
  }
  if (probe->info.size >= kSplitFrom) {
    split_scan(platform_, probe->fd, probe->info.size, searcher_, block_size_, kSplitParts,
               &probe->stop);
    finish_scan(platform_, probe);
  } else {
    scan_candidate(platform_, probe, searcher_, *big);
  }
  {
    std::lock_guard<std::mutex> lock(big_mutex_);
    free_big_.push_back(big);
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
