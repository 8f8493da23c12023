// The generated names of work and backup files: "_", the process id in base
// 32, ".", and three letters counting AAA to ZZZ over the whole run.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "run/directory.h"

namespace zt::engine {

class TempNames {
 public:
  static constexpr int kCount = 26 * 26 * 26;  // the names there are, AAA to ZZZ

  explicit TempNames(long process_id);

  // The next free name: one that exists neither in the current directory nor
  // in `dir`. False, with errno EEXIST and the last candidate in *name, when
  // every one is taken. Until the letters come round, every candidate is new
  // to this run, so a directory whose listing held none of the run's names
  // is not looked at again: what has come since is for the exclusive create
  // to meet.
  bool next(platform::FileSystem& fs, const Directory& dir, std::string* name);

  // Whether `name` has the form of this run's own names: a listing never
  // takes one of them for an entry.
  bool is_own(std::string_view name) const;

  // The current directory's listing held none of the run's names (any
  // thread may say so).
  void note_current_listed_clean() { current_clean_.store(true, std::memory_order_relaxed); }

 private:
  std::string base_;
  int counter_ = -1;  // the letters of the last name handed out; -1: none yet
  long tried_ = 0;    // candidates tried so far, counted up to as many as there are
  std::atomic<bool> current_clean_{false};
};

}  // namespace zt::engine
