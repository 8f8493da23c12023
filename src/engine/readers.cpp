#include "engine/readers.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "search/split_scan.h"

namespace zt::engine {

namespace {

// A file up to this size fits a reader's own buffer; larger ones are
// scanned by a few readers at a time, in whole-block buffers they share.
constexpr off_t kSmallFile = off_t{256} << 10;
constexpr unsigned kBigScans = 4;
// Threads of a file from kSplitFrom on.
constexpr unsigned kSplitParts = 4;

}  // namespace

Readers::Readers(platform::Platform& platform, Crew& crew, Wake& wake, Source& source,
                 const search::Searcher& searcher, const platform::StandardStreams& own_output,
                 size_t block_size, unsigned threads, size_t window)
    : platform_(platform),
      crew_(crew),
      wake_(wake),
      source_(source),
      searcher_(searcher),
      own_output_(own_output),
      block_size_(block_size),
      window_(std::max<size_t>(window, 1)),
      slots_(std::max<size_t>(window, 1)) {
  threads_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    // A reader's own buffer is for small files; read whole in one go, they
    // end where a full block would.
    try {
      own_buffers_.push_back(std::make_unique<search::AlignedBuffer>(
          search::kHeldRoom + std::min(block_size_, static_cast<size_t>(kSmallFile))));
    } catch (const std::bad_alloc&) {
      break;
    }
    search::AlignedBuffer& buffer = *own_buffers_.back();
    std::thread thread;
    // A thread, or memory for one, that the system refuses is none: fewer
    // readers do the work, down to the main loop alone.
    if (!crew_.start(&thread, [this, &buffer] { work(buffer); })) break;
    threads_.push_back(std::move(thread));
  }
  serial_ = threads_.empty();
}

Readers::~Readers() {
  stop_threads();
  // Looks done and never taken still hold their files open.
  for (size_t i = next_take_; i < next_claim_; ++i) drop(platform_, &slots_[i % window_].probe);
}

void Readers::stop_threads() {
  stop_ = true;
  room_epoch_.fetch_add(1);
  room_epoch_.notify_all();
  { std::lock_guard<std::mutex> lock(big_mutex_); }
  big_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Readers::go_serial() {
  if (serial_) return;
  stop_threads();
  serial_ = true;
  // Every look taken ahead is taken again at its turn, when nothing else
  // holds what it needs.
  for (size_t i = next_take_; i < next_claim_; ++i) {
    Probe& probe = slots_[i % window_].probe;
    drop(platform_, &probe);
    probe = Probe{};
  }
}

bool Readers::claim(size_t* i) {
  for (;;) {
    if (stop_) return false;
    unsigned epoch = room_epoch_.load();
    {
      std::lock_guard<std::mutex> lock(source_mutex_);
      if (stop_ || source_done_) return false;
      if (next_claim_ < next_take_.load() + window_) {
        *i = next_claim_++;
        Slot& slot = slots_[*i % window_];
        slot.last = !source_.next(&slot.item);
        if (slot.last) source_done_ = true;
        slot.probe = Probe{};
        slot.state.store(kClaimed);
        return true;
      }
    }
    // The window is full: wait until the main loop has taken a quarter of it.
    room_epoch_.wait(epoch);
  }
}

void Readers::work(search::AlignedBuffer& buffer) {
  size_t i = 0;
  while (claim(&i)) {
    Slot& slot = slots_[i % window_];
    if (!slot.last && slot.item.kind == Item::Kind::file) {
      Probe probe = open_candidate(platform_, slot.item, block_size_, own_output_);
      if (probe.kind == Probe::Kind::found) {
        if (probe.info.size <= static_cast<off_t>(buffer.size() - search::kHeldRoom))
          scan_candidate(platform_, &probe, searcher_, buffer, stop_, nullptr);
        else
          scan_large(&probe);
      }
      slot.probe = probe;
    }
    slot.state.store(kDone);
    wake_.notify();
  }
}

void Readers::scan_large(Probe* probe) {
  // Larger files take one of a few whole-block buffers, so that memory
  // stays fixed however many readers run.
  search::AlignedBuffer* big = nullptr;
  {
    std::unique_lock<std::mutex> lock(big_mutex_);
    big_.wait(lock, [&] { return stop_ || !free_big_.empty() || big_buffers_.size() < kBigScans; });
    if (!stop_ && free_big_.empty()) {
      try {
        big_buffers_.push_back(
            std::make_unique<search::AlignedBuffer>(search::kHeldRoom + block_size_));
        free_big_.push_back(big_buffers_.back().get());
      } catch (const std::bad_alloc&) {
      }
    }
    if (!free_big_.empty()) {
      big = free_big_.back();
      free_big_.pop_back();
    }
  }
  if (big == nullptr) {
    // Stopped, or no memory for a buffer: the file is looked at its turn.
    drop(platform_, probe);
    *probe = Probe{};
    return;
  }
  if (probe->info.size >= search::kSplitFrom) {
    search::StartThread start = [this](std::thread* t, std::function<void()> body) {
      return crew_.start(t, std::move(body));
    };
    search::split_scan(platform_, start, probe->fd, probe->info.size, searcher_, block_size_,
                       kSplitParts, &probe->stop, stop_);
    finish_scan(platform_, probe);
  } else {
    scan_candidate(platform_, probe, searcher_, *big, stop_, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(big_mutex_);
    free_big_.push_back(big);
  }
  big_.notify_one();
}

Readers::Took Readers::take(Item* item, Probe* probe, const std::function<void()>& meanwhile) {
  const size_t i = next_take_.load();
  if (serial_ && i >= next_claim_) {
    // Nothing taken ahead: straight from the source.
    if (source_done_ || !source_.next(item)) {
      source_done_ = true;
      return Took::end;
    }
    *probe = Probe{};
    next_take_.store(i + 1);
    next_claim_ = i + 1;
    return Took::item;
  }
  Slot& slot = slots_[i % window_];
  if (slot.state.load() != kDone) {
    for (;;) {
      const uint64_t armed = wake_.arm();
      if (slot.state.load() == kDone) break;
      meanwhile();
      if (platform_.interrupt_requested()) {
        wake_.disarm();
        const bool known = slot.state.load() >= kClaimed && !slot.last;
        if (known) {
          *item = slot.item;
        } else {
          item->kind = Item::Kind::pattern_end;
        }
        return Took::key;
      }
      wake_.wait(armed);
    }
    wake_.disarm();
  }
  if (slot.last) return Took::end;
  *item = std::move(slot.item);
  *probe = slot.probe;
  slot.probe = Probe{};
  slot.state.store(kEmpty);
  next_take_.store(i + 1);
  if ((i + 1) % std::max<size_t>(1, window_ / 4) == 0) {
    room_epoch_.fetch_add(1);
    room_epoch_.notify_all();
  }
  return Took::item;
}

}  // namespace zt::engine
