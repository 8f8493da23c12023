// Durability that overlaps: a changed file, once written out, is handed to a
// thread that makes it durable (fdatasync) while the main loop goes on with
// the next files; several syncs at the same moment let the file system
// commit them together. The files are swapped in strictly in order, each
// once its own sync is done, and what the main loop prints meanwhile is held
// until the files before it are swapped in, so that the output is the
// serial run's byte for byte. At most kMostWorkFiles work files exist at
// once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "run/run.h"

namespace zt::engine {

inline constexpr size_t kMostWorkFiles = 64;

class OverlappedSyncs final : public PendingFiles {
 public:
  // Registers itself with the run; at most `most_work_files` work files
  // exist at once, and as many threads less one make them durable, started
  // as the files come.
  OverlappedSyncs(Run& run, size_t most_work_files);
  ~OverlappedSyncs() override;
  OverlappedSyncs(const OverlappedSyncs&) = delete;
  OverlappedSyncs& operator=(const OverlappedSyncs&) = delete;

  // Takes a file whose work file is written out: its sync starts, what is
  // printed from now on is held behind it. Completes the oldest pending file
  // first when kMostWorkFiles work files would exist.
  void hand_off(std::unique_ptr<FileInProcess> file);

  // Whether one of the pending files is the file `info` names.
  bool holds(const platform::FileInfo& info) const;

  void complete_all() override;
  void complete_ready() override;
  void abandon() override;

 private:
  struct Pending {
    std::unique_ptr<FileInProcess> file;  // null for a descriptor to close
    int close_fd = -1;
    int pattern_index = 0;
    std::atomic<bool> synced{false};
    int sync_error = 0;
  };
  void close_later(int fd);
  // `look_at_key`: a key pressed meanwhile keeps that file as it was.
  void complete_front(bool look_at_key);
  void sync_loop();
  // Starts one more sync thread, the lock let go meanwhile (held on entry
  // and on return); false when the system has none to give, which throws
  // instead where the thread is `needed`.
  bool start_thread(std::unique_lock<std::mutex>& lock, bool needed);
  // Called by a sync thread with the lock held: starts one more thread
  // where files wait and fewer threads than wanted run.
  void start_thread_if_wanted(std::unique_lock<std::mutex>& lock);
  int wait_for_sync(Pending& p);

  Run& run_;
  const size_t most_work_files_;
  std::mutex mutex_;
  std::condition_variable work_;                  // a sync to make, or stop
  std::condition_variable synced_;                // a sync is done
  std::deque<std::shared_ptr<Pending>> pending_;  // in the run's order
  std::deque<std::shared_ptr<Pending>> to_sync_;
  FileInProcess* interrupted_ = nullptr;  // the file in process when completing began
  bool stop_ = false;
  size_t wanted_ = 0;    // threads the files handed on call for, at most one less than the most
  size_t starting_ = 0;  // threads being started outside the lock
  std::vector<std::thread> threads_;
};

}  // namespace zt::engine
