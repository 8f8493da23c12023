// Reading ahead: reader threads take the source's items in the run's order,
// within a bounded window, and look at each file (a Look) before the main
// loop reaches it. They only read and never print, change or end anything;
// the main loop takes the items strictly in order and acts at each file's
// turn. With no reader threads (one worker, or once the run has gone
// serial) the main loop takes the items from the source itself and looks at
// each file at its turn: the same code, one thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ahead/block_buffers.h"
#include "ahead/look.h"
#include "ahead/prefetch.h"
#include "platform/platform.h"
#include "run/crew.h"
#include "run/wake.h"
#include "search/searcher.h"
#include "walk/source.h"

namespace zt::engine {

// A lock that spins a little before it sleeps: the readers hold it for
// moments, and sleeping and waking for each costs more than the work.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

class Readers {
 public:
  // Starts up to `threads` readers over `source`, at most `window` items
  // ahead of the one the main loop takes next; 0 threads reads nothing ahead.
  Readers(platform::Platform& platform, Crew& crew, Wake& wake, Source& source,
          const search::Searcher& searcher, const platform::StandardStreams& own_output,
          size_t block_size, unsigned threads, size_t window);

  // From now on a reader whose look finds an occurrence also runs
  // `prefetch` on it, while fewer than `budget` looks that the main loop has
  // not taken hold what it made; a look done before has nothing made ahead,
  // which its turn makes. `prefetch` outlives the readers.
  void prefetch_with(Prefetch* prefetch, size_t budget);
  // Stops the readers, waits for them, and closes what no one took.
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  enum class Took {
    item,       // *item and *look are the next in order (look not_taken: look at it now)
    end,        // the source has no more
    key,        // the interrupt key came while waiting; `*item` holds the item
                // waited for where it was known (item->kind then says so), else
                // item->kind is pattern_end
    no_memory,  // a reader was refused memory in the source before this item:
                // the source can give nothing more
  };
  // The next item in order. While a reader still works on it, waits: a
  // safe point, at which `meanwhile` runs whenever something may have
  // changed (a sync done) and the key is looked at.
  Took take(Item* item, Look* look, const std::function<void()>& meanwhile);

  // Reads nothing ahead any more: the readers stop within one block and
  // end, and every look they took and the loop did not is dropped, to be
  // taken again at its turn. For a resource that looks ahead took from the
  // file whose turn it is.
  void go_serial();
  bool serial() const { return serial_; }
  // The source may give more now than when a reader last asked (what a
  // walk kept is decided on): a reader that waits for it asks again.
  void source_may_go_on();
  // Whether looks not yet taken may hold what the prefetch made (zt: work
  // files, which hold space on the disk).
  bool holds_prefetched() const { return !serial_ && made_ahead_.load() > 0; }
  // Readers that run.
  unsigned running() const { return static_cast<unsigned>(threads_.size()); }

 private:
  // A slot is claimed by a reader (or again, to prefetch for a look done),
  // done, and taken by the main loop.
  enum : int { kEmpty = 0, kClaimed = 1, kDone = 2, kTaking = 3 };
  struct Slot {
    std::atomic<int> state{kEmpty};
    size_t number = 0;  // the item's in the run's order
    bool last = false;  // the source had no more
    Item item;
    Look look;
  };
  void work(search::AlignedBuffer& buffer);
  // take() of item `i` with nothing taken ahead, serially.
  Took take_from_source(size_t i, Item* item, Look* look);
  void work_on(search::AlignedBuffer& buffer, std::vector<size_t>* mine);
  // A reader's look at the item in `slot`; memory refused to it leaves the
  // look to the file's turn.
  bool look_at(Slot& slot, search::AlignedBuffer& buffer);
  // Memory refused to a reader in the source: the items from `first` on
  // are never known, and the readers stop.
  void source_refused(size_t first);
  // The same with the source's lock held; then the wake-up of every waiter.
  void refused_locked(size_t first);
  void wake_all_for_refusal();
  // The next few items for a reader to look at: how many, their numbers in
  // *mine; 0 when there are none or the readers stop.
  // What the source let go of meanwhile comes back in `*released`, to be
  // freed without the source's lock.
  size_t claim(std::vector<size_t>* mine, search::AlignedBuffer& buffer,
               Source::Released* released);
  size_t claim_locked(std::unique_lock<SpinningMutex>& lock, std::vector<size_t>* mine,
                      search::AlignedBuffer& buffer);
  // With the source's lock held: up to a batch of the items that fit in
  // `room`, claimed into `mine`; what the source said last (a directory to
  // list, in `*node`, or one being listed).
  Source::Got claim_batch(size_t room, std::vector<size_t>* mine, WalkNodeRef* node);
  // The main loop's wait for item `i`'s look, a safe point: Took::item once
  // its slot is taken, Took::key (and in `*item` the item, where it is
  // known) when the key came first.
  Took wait_for_slot(size_t i, Item* item, const std::function<void()>& meanwhile);
  // Lists a directory of the walk with the source's lock let go meanwhile.
  void list_outside(std::unique_lock<SpinningMutex>& lock, const WalkNodeRef& node);
  void look(Look* look, const Item& item, search::AlignedBuffer& buffer);
  // Runs the prefetch for a look that found an occurrence; false, and
  // nothing tried, while the budget is spent or earlier looks wait for it
  // (`waited`: it is the earliest of those). `buffer`: the calling reader's.
  bool prefetch(Look* look, const Item& item, search::AlignedBuffer& buffer, bool waited = false);
  // The looks that found an occurrence while the budget was spent,
  // earliest first, as it comes free.
  void prefetch_waiting(search::AlignedBuffer& buffer);
  size_t next_claim_seen() const { return next_claim_seen_.load(); }
  void scan_large(Look* look);
  void stop_threads();

  platform::Platform& platform_;
  Crew& crew_;
  Wake& wake_;
  Source& source_;
  const search::Searcher& searcher_;
  const platform::StandardStreams own_output_;
  const size_t block_size_;
  const size_t window_;
  const size_t claim_batch_;

  // Waking a thread costs more than most looks, so neither side takes a
  // lock on the common path and each wakes the other only when it must: a
  // reader the main loop only when it waits, the main loop the readers once
  // every quarter of the window it has taken.
  std::vector<Slot> slots_;             // ring of `window_`, by item number
  SpinningMutex source_mutex_;          // the source, next_claim_, source_done_
  std::condition_variable_any listed_;  // a directory of the walk is listed, or stop
  size_t next_claim_ = 0;
  std::atomic<size_t> next_claim_seen_{0};  // next_claim_, for a look without the lock
  bool source_done_ = false;
  std::atomic<size_t> next_take_{0};
  static constexpr size_t kNobody = ~size_t{0};
  std::atomic<size_t> waiting_for_{kNobody};  // the item the main loop waits for
  std::atomic<unsigned> room_epoch_{0};       // bumped as the window moves on, or to stop
  std::atomic<bool> stop_{false};
  bool serial_ = false;
  // The first item that a reader refused memory in the source did not
  // come to, or kNobody.
  std::atomic<size_t> refused_from_{kNobody};

  // The prefetch, its budget, and how many looks not yet taken hold a share.
  Prefetch* prefetch_ = nullptr;  // set before the readers may read it
  std::atomic<size_t> budget_{0};
  std::atomic<size_t> made_ahead_{0};
  std::mutex waiting_mutex_;
  std::set<size_t> waiting_;              // items whose prefetch waits for the budget
  std::atomic<size_t> waiting_count_{0};  // how many, for a look without the lock

  BlockBuffers big_buffers_;  // for larger files, shared

  // Each reader's own buffer, for small files.
  std::vector<std::unique_ptr<search::AlignedBuffer>> own_buffers_;
  std::vector<std::thread> threads_;
};

}  // namespace zt::engine
