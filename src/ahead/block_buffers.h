// The whole-block buffers that the readers share for the files larger than
// a reader's own buffer: at most a few, made as they are first needed, so
// that memory stays fixed however many readers run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "search/aligned_buffer.h"

namespace zt::engine {

class BlockBuffers {
 public:
  // Buffers of `size` bytes, `most` of them at most.
  BlockBuffers(size_t size, size_t most) : size_(size), most_(most) {}

  // A free buffer, waited for while all of them are taken; null once `stop`
  // is true and none is free, or when there is no memory for another.
  search::AlignedBuffer* take(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return stop || !free_.empty() || all_.size() < most_; });
    if (!stop && free_.empty()) {
      try {
        all_.push_back(std::make_unique<search::AlignedBuffer>(size_));
        free_.push_back(all_.back().get());
      } catch (const std::bad_alloc&) {
      }
    }
    if (free_.empty()) return nullptr;
    search::AlignedBuffer* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void give_back(search::AlignedBuffer* buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(buffer);
    }
    freed_.notify_one();
  }
  // Wakes every `take` that waits, to see that it is to stop.
  void wake_all() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    freed_.notify_all();
  }

 private:
  const size_t size_;
  const size_t most_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<search::AlignedBuffer>> all_;
  std::vector<search::AlignedBuffer*> free_;
};

}  // namespace zt::engine
