#include "ahead/readers.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "search/split_scan.h"

namespace zt::engine {

namespace {

// A file up to this size fits a reader's own buffer; larger ones are
// scanned by a few readers at a time, in buffers they share. A look reads
// those in steps of half a block: as fast, and the buffers, which stay in
// the run's memory once used, hold half as much.
constexpr off_t kSmallFile = off_t{256} << 10;
constexpr unsigned kBigScans = 4;
constexpr size_t kBigScanStep = size_t{512} << 10;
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
      // Up to 32 items a claim, half the window among all readers: each
      // claim meets the source's lock, which every reader waits for between
      // the looks of a few small files.
      claim_batch_(std::clamp<size_t>(window_ / (size_t{2} * std::max(threads, 1u)), 1, 32)),
      slots_(std::max<size_t>(window, 1)),
      big_buffers_(search::kHeldRoom + std::min(block_size, kBigScanStep), kBigScans) {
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
  for (size_t i = next_take_; i < next_claim_; ++i) drop(platform_, &slots_[i % window_].look);
}

void Readers::stop_threads() {
  stop_ = true;
  room_epoch_.fetch_add(1);
  room_epoch_.notify_all();
  { std::lock_guard<SpinningMutex> lock(source_mutex_); }
  listed_.notify_all();
  big_buffers_.wake_all();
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
    Look& look = slots_[i % window_].look;
    drop(platform_, &look);
    look = Look{};
  }
}

void Readers::source_may_go_on() {
  if (serial_) return;
  // Under the source's lock, so that a reader between its look at the
  // source and its wait cannot miss it.
  { std::lock_guard<SpinningMutex> lock(source_mutex_); }
  listed_.notify_all();
}

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
SpinningMutex::~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
void SpinningMutex::lock() { pthread_mutex_lock(&mutex_); }
void SpinningMutex::unlock() { pthread_mutex_unlock(&mutex_); }

void Readers::prefetch_with(Prefetch* prefetch, size_t budget) {
  // Written before the readers may read it: the store below publishes it.
  prefetch_ = prefetch;
  budget_.store(budget);
}

void Readers::look(Look* look, const Item& item, search::AlignedBuffer& buffer) {
  *look = open_candidate(platform_, item, block_size_, own_output_);
  if (look->kind != Look::Kind::found) return;
  if (look->info.size <= static_cast<off_t>(buffer.size() - search::kHeldRoom))
    scan_candidate(platform_, look, searcher_, buffer, stop_, nullptr);
  else
    scan_large(look);
}

bool Readers::prefetch(Look* look, const Item& item, search::AlignedBuffer& buffer, bool waited) {
  // What the prefetch makes is off the main loop's path. The budget goes
  // first to the looks that waited for it, in the run's order.
  if (!waited && waiting_count_.load() > 0) return false;
  if (made_ahead_.fetch_add(1) >= budget_.load()) {
    made_ahead_.fetch_sub(1);
    return false;
  }
  look->premade.tried = true;
  try {
    prefetch_->make(look, item, buffer, stop_);
  } catch (const std::bad_alloc&) {
    // Nothing made ahead: the file's turn makes it, and meets the refusal
    // itself where it comes again.
    look->premade.release();
    look->premade = Premade{};
    look->premade.tried = true;
  }
  if (!look->premade.holds_work_file()) made_ahead_.fetch_sub(1);
  return true;
}

void Readers::prefetch_waiting(search::AlignedBuffer& buffer) {
  while (!stop_ && made_ahead_.load() < budget_.load()) {
    size_t i = 0;
    {
      std::lock_guard<std::mutex> lock(waiting_mutex_);
      // Those the main loop has taken meanwhile are made at their turn.
      waiting_.erase(waiting_.begin(), waiting_.lower_bound(next_take_.load()));
      waiting_count_.store(waiting_.size());
      if (waiting_.empty()) return;
      i = *waiting_.begin();
      waiting_.erase(waiting_.begin());
      // Counted as waiting until it is made, so that no later look takes its room.
    }
    Slot& slot = slots_[i % window_];
    // Claimed again for the while, unless the main loop takes it now.
    int done = kDone;
    if (!slot.state.compare_exchange_strong(done, kClaimed)) continue;
    bool again = false;
    if (slot.number == i && slot.look.kind == Look::Kind::found && !slot.look.premade.tried)
      again = !prefetch(&slot.look, slot.item, buffer, true);
    slot.state.store(kDone);
    if (waiting_for_.load() == i) wake_.notify();
    std::lock_guard<std::mutex> lock(waiting_mutex_);
    // No memory to note it: its turn makes what it needs.
    try {
      if (again) waiting_.insert(i);
    } catch (const std::bad_alloc&) {
    }
    waiting_count_.store(waiting_.size());
    if (again) return;
  }
}

void Readers::list_outside(std::unique_lock<SpinningMutex>& lock, const WalkNodeRef& node) {
  lock.unlock();
  source_.list(node);
  lock.lock();
  source_.listed(node);
  listed_.notify_all();
}

Source::Got Readers::claim_batch(size_t room, std::vector<size_t>* mine, WalkNodeRef* node) {
  // A few items at a time, so that the readers meet at the source's lock
  // a few times less; never more than the window has room for.
  const size_t n = std::min(room, claim_batch_);
  Source::Got last = Source::Got::item;
  while (mine->size() < n && next_claim_ < next_take_.load() + window_) {
    const size_t i = next_claim_;
    Slot& slot = slots_[i % window_];
    last = source_.next(&slot.item, node);
    if (last == Source::Got::list || last == Source::Got::wait) break;
    slot.look = Look{};
    slot.number = i;
    slot.last = last == Source::Got::end;
    ++next_claim_;
    slot.state.store(kClaimed);
    mine->push_back(i);
    if (slot.last) {
      source_done_ = true;
      break;
    }
  }
  next_claim_seen_.store(next_claim_);
  return last;
}

size_t Readers::claim(std::vector<size_t>* mine, search::AlignedBuffer& buffer,
                      Source::Released* released) {
  mine->clear();
  std::unique_lock<SpinningMutex> lock(source_mutex_);
  try {
    const size_t n = claim_locked(lock, mine, buffer);
    source_.hand_over_released(released);
    lock.unlock();
    released->clear();
    return n;
  } catch (const std::bad_alloc&) {
    // Refused in the source: its state is not to be trusted any more. Told
    // before the lock goes, so that no other reader asks the source again
    // and takes what it then says (an end, say) for the truth. The items
    // of this claim (taken in a row up to next_claim_) are never looked
    // at: from the first of them on, nothing is known.
    if (!lock.owns_lock()) lock.lock();
    refused_locked(mine->empty() ? next_claim_ : mine->front());
    lock.unlock();
    wake_all_for_refusal();
    mine->clear();
    return 0;
  }
}

size_t Readers::claim_locked(std::unique_lock<SpinningMutex>& lock, std::vector<size_t>* mine,
                             search::AlignedBuffer& buffer) {
  for (;;) {
    if (stop_ || source_done_) return 0;
    const size_t room = next_take_.load() + window_ - next_claim_;
    if (room == 0 || room > window_) {
      // The window is full: time to list a directory the walk comes to
      // soon, or else to wait until the main loop has taken a quarter of it.
      if (WalkNodeRef node = source_.ahead()) {
        list_outside(lock, node);
        continue;
      }
      const unsigned epoch = room_epoch_.load();
      lock.unlock();
      // Meanwhile, the prefetch of looks done that waited for the budget.
      prefetch_waiting(buffer);
      if (next_take_.load() + window_ - next_claim_seen() == 0) room_epoch_.wait(epoch);
      lock.lock();
      continue;
    }
    // The walk's listings are kept ahead of it: a reader lists one before it
    // takes items, while few are ready.
    if (source_.wants_ahead()) {
      if (WalkNodeRef node = source_.ahead()) {
        list_outside(lock, node);
        continue;
      }
    }
    WalkNodeRef node;
    const Source::Got last = claim_batch(room, mine, &node);
    // The walk needs a directory listed: this reader lists it, the items it
    // took first staying its own.
    if (last == Source::Got::list) list_outside(lock, node);
    if (!mine->empty()) return mine->size();
    if (source_done_) return 0;
    if (last == Source::Got::wait) {
      // Another reader lists what the walk needs: list another meanwhile,
      // or wait for that one.
      if (WalkNodeRef other = source_.ahead()) {
        list_outside(lock, other);
        continue;
      }
      listed_.wait(lock);
    }
  }
}

void Readers::work(search::AlignedBuffer& buffer) {
  std::vector<size_t> mine;
  try {
    work_on(buffer, &mine);
  } catch (const std::bad_alloc&) {
    // A refusal that no step of the reader took (the source's own is taken
    // in claim): the readers stop, and the items this reader claimed and
    // did not do are the first unknown.
    size_t first = kNobody;
    for (size_t i : mine)
      if (slots_[i % window_].state.load() == kClaimed) first = std::min(first, i);
    source_refused(first);
  }
}

void Readers::source_refused(size_t first) {
  {
    std::lock_guard<SpinningMutex> lock(source_mutex_);
    refused_locked(first);
  }
  wake_all_for_refusal();
}

void Readers::refused_locked(size_t first) {
  source_done_ = true;
  first = std::min(first, next_claim_);
  if (first < refused_from_.load()) refused_from_.store(first);
  stop_ = true;
}

void Readers::wake_all_for_refusal() {
  room_epoch_.fetch_add(1);
  room_epoch_.notify_all();
  listed_.notify_all();
  big_buffers_.wake_all();
  wake_.notify();
}

bool Readers::look_at(Slot& slot, search::AlignedBuffer& buffer) {
  bool waits = false;
  Look found;
  try {
    look(&found, slot.item, buffer);
    // A later pattern's file is only looked at now; its turn makes it.
    if (found.kind == Look::Kind::found && !slot.item.later && budget_.load() > 0 && !stop_)
      waits = !prefetch(&found, slot.item, buffer);
  } catch (const std::bad_alloc&) {
    // The file is looked at its turn, and meets the refusal itself there
    // where it comes again.
    drop(platform_, &found);
    found = Look{};
    waits = false;
  }
  slot.look = std::move(found);
  return waits;
}

void Readers::work_on(search::AlignedBuffer& buffer, std::vector<size_t>* mine_out) {
  std::vector<size_t>& mine = *mine_out;
  // Room for a whole claim first: an item is never claimed without being
  // noted as this reader's.
  mine.reserve(claim_batch_);
  Source::Released released;
  const bool making = budget_.load() > 0;
  while (claim(&mine, buffer, &released) > 0) {
    for (size_t i : mine) {
      Slot& slot = slots_[i % window_];
      bool waits = false;
      if (!slot.last && slot.item.kind == Item::Kind::file && !stop_) waits = look_at(slot, buffer);
      if (waits) {
        std::lock_guard<std::mutex> lock(waiting_mutex_);
        // No memory to note it: its turn makes what it needs.
        try {
          waiting_.insert(i);
        } catch (const std::bad_alloc&) {
        }
        waiting_count_.store(waiting_.size());
      }
      // A look that leaves the main loop nothing to do but take it: a
      // wake-up for it alone would cost more than it saves, as the loop
      // would wait again for the next of these items.
      const bool light = slot.item.kind == Item::Kind::file &&
                         ((slot.look.kind == Look::Kind::unchanged && slot.look.close_error == 0) ||
                          slot.look.kind == Look::Kind::passed_over);
      slot.state.store(kDone);
      // Only the main loop's wait for this very item is worth a wake-up,
      // and for a light one only once these items are all done.
      if (!light && waiting_for_.load() == i) wake_.notify();
    }
    // Every one of them is done now: a wait for any of them ends.
    if (const size_t w = waiting_for_.load(); w >= mine.front() && w <= mine.back()) wake_.notify();
    mine.clear();
    if (making) prefetch_waiting(buffer);
  }
}

void Readers::scan_large(Look* look) {
  search::AlignedBuffer* big = big_buffers_.take(stop_);
  if (big == nullptr) {
    // Stopped, or no memory for a buffer: the file is looked at its turn.
    drop(platform_, look);
    *look = Look{};
    return;
  }
  if (look->info.size >= search::kSplitFrom) {
    search::StartThread start = [this](std::thread* t, std::function<void()> body) {
      return crew_.start(t, std::move(body));
    };
    search::split_scan(platform_, start, look->fd, look->info.size, searcher_, block_size_,
                       kSplitParts, &look->stop, stop_, search::kSplitFrom / 2,
                       look->info.may_have_holes());
    finish_scan(platform_, look);
  } else {
    scan_candidate(platform_, look, searcher_, *big, stop_, nullptr);
  }
  big_buffers_.give_back(big);
}

Readers::Took Readers::wait_for_slot(size_t i, Item* item, const std::function<void()>& meanwhile) {
  Slot& slot = slots_[i % window_];
  waiting_for_.store(i);
  for (;;) {
    const uint64_t armed = wake_.arm();
    int done = kDone;
    if (slot.state.compare_exchange_strong(done, kTaking)) break;
    if (i >= refused_from_.load()) {
      wake_.disarm();
      waiting_for_.store(kNobody);
      return Took::no_memory;
    }
    meanwhile();
    if (platform_.interrupt_requested()) {
      wake_.disarm();
      waiting_for_.store(kNobody);
      const bool known = slot.state.load() >= kClaimed && !slot.last;
      if (known) {
        *item = slot.item;
      } else {
        item->kind = Item::Kind::pattern_end;
      }
      return Took::key;
    }
    wake_.wait(armed, platform_);
  }
  wake_.disarm();
  waiting_for_.store(kNobody);
  return Took::item;
}

Readers::Took Readers::take_from_source(size_t i, Item* item, Look* look) {
  if (source_done_ || !source_.next(item)) {
    source_done_ = true;
    return Took::end;
  }
  *look = Look{};
  next_take_.store(i + 1);
  next_claim_ = i + 1;
  next_claim_seen_.store(next_claim_);
  return Took::item;
}

Readers::Took Readers::take(Item* item, Look* look, const std::function<void()>& meanwhile) {
  const size_t i = next_take_.load();
  // Nothing from a source that memory was refused in is taken for the truth.
  if (i >= refused_from_.load()) return Took::no_memory;
  // Nothing taken ahead: straight from the source.
  if (serial_ && i >= next_claim_) return take_from_source(i, item, look);
  Slot& slot = slots_[i % window_];
  int done = kDone;
  if (!slot.state.compare_exchange_strong(done, kTaking)) {
    const Took waited = wait_for_slot(i, item, meanwhile);
    if (waited != Took::item) return waited;
  }
  if (slot.last) {
    slot.state.store(kDone);
    return Took::end;
  }
  *item = std::move(slot.item);
  *look = std::move(slot.look);
  slot.look = Look{};
  bool room_made = false;
  if (look->premade.holds_work_file()) {
    made_ahead_.fetch_sub(1);
    room_made = true;
  }
  slot.state.store(kEmpty);
  next_take_.store(i + 1);
  // The readers that wait for room take it once a quarter of the window is
  // free; the budget of the prefetch is for one reader, and waking them all
  // for it costs the main loop more than the prefetch saves. It is woken once
  // a quarter of the budget is free again, and not at all while no look
  // waits for it.
  const size_t most = budget_.load();
  if ((i + 1) % std::max<size_t>(1, window_ / 4) == 0) {
    room_epoch_.fetch_add(1);
    room_epoch_.notify_all();
  } else if (room_made && waiting_count_.load() > 0 &&
             made_ahead_.load() + std::max<size_t>(1, most / 4) <= most) {
    room_epoch_.fetch_add(1);
    room_epoch_.notify_one();
  }
  return Took::item;
}

}  // namespace zt::engine
