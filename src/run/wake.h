// How the main thread waits for the other threads: for the next look, for
// a finished sync, or for the interrupt key, whichever comes first. The
// other threads wake it when they have done something it may wait for; the
// key cannot (its handler only records it), so a wait also ends after a
// few milliseconds, and every wait is thereby a safe point.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace zt {

class Wake {
 public:
  // How long the main thread waits before it looks at the key again.
  static constexpr std::chrono::milliseconds kKeyLook{10};

  // Called by another thread after it has done its part: wakes the main
  // thread if it waits.
  void notify() {
    if (!waiting_.load()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seq_;
    }
    cv_.notify_one();
  }

  // The main thread, before it looks at what it waits for: from here on no
  // notification is lost.
  uint64_t arm() {
    waiting_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
  }
  // Then, when what it waits for was not there: waits for a notification
  // after `armed`, or kKeyLook. The key stays pending meanwhile, so that a
  // sync thread asking whether it came before its sync was done sees it,
  // not a key half taken; it is taken as the wait ends.
  void wait(uint64_t armed, platform::Host& host) {
    host.block_signals();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, kKeyLook, [&] { return seq_ != armed; });
    }
    waiting_.store(false);
    host.unblock_signals();
  }
  void disarm() { waiting_.store(false); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::atomic<bool> waiting_{false};
};

}  // namespace zt
