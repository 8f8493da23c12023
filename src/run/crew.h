// `Crew`: the one place that starts the run's threads. Every thread starts
// with the signals blocked (they are the main thread's), and a thread that
// the system refuses is no error: the caller does with fewer, down to none.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace zt {

class Crew {
 public:
  explicit Crew(platform::Host& host) : host_(host) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Starts `body` on `*thread`; false when no thread could be had.
  bool start(std::thread* thread, std::function<void()> body) {
    return host_.start_thread(thread, std::move(body));
  }

 private:
  platform::Host& host_;
};

}  // namespace zt
