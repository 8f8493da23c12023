// The one place that starts the run's threads and knows how many run. Every
// thread starts with the signals blocked (they are the main thread's), and a
// thread that the system refuses is no error: the caller does with fewer,
// down to none.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace zt {

class Crew {
 public:
  explicit Crew(platform::Host& host) : host_(host) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Starts `body` on `*thread`; false when no thread could be had.
  bool start(std::thread* thread, std::function<void()> body) {
    running_.fetch_add(1);
    bool started = host_.start_thread(thread, [this, body = std::move(body)] {
      body();
      running_.fetch_sub(1);
    });
    if (!started) running_.fetch_sub(1);
    return started;
  }
  // Threads of the run that have not ended yet.
  unsigned running() const { return running_.load(); }

 private:
  platform::Host& host_;
  std::atomic<unsigned> running_{0};
};

}  // namespace zt
