// The committer: the last stage of the pipeline, which owns the order in
// which files are swapped in and what is printed meanwhile. A file whose copy
// is done is handed to it. With one worker (or when no thread can be had) it
// makes the file durable and swaps it in at once. With more, a sync thread
// makes each file durable (several at once, which lets the file system
// commit them together) while the main loop goes on with the next files; the
// files are swapped in strictly in order, each once its own sync is done, and
// what the main loop prints meanwhile is held until the files before it are
// swapped in, so that the output is the serial run's byte for byte.
//
// When is file N swapped in? In `complete_front`, the one place that swaps a
// file in flight: once every file before it is swapped in and its own sync
// is done, at the next moment the main loop asks for it (`swap_due` whenever
// it waits for another thread and every few reads of a long copy; `commit`
// when the most work files exist; `swap_in_all` at the end of a pattern
// whose summary counts them; `complete_for_ending` at every ending).
//
// It never ends the run: every failure it meets is returned, carrying the
// file it belongs to, and the one place that ends the run
// (replace/ending.h) has it complete or abandon the files in flight first.
//
// With sync threads, a second descriptor keeps each old content from being
// freed at the removal of its last name, so that a sync thread frees it
// later, out of the main loop's way. Every directory sync lets them go first
// (`let_go_all`, which sync_directories calls through `Run::old_contents`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commit/temp_names.h"
#include "run/endings.h"
#include "run/limits.h"
#include "run/run.h"
#include "run/wake.h"

namespace zt::engine {

class Committer final : public OldContents {
 public:
  // At most `most_work_files` work files exist at once (1: the serial run);
  // the last `recent_kept` files swapped in are remembered.
  Committer(Run& run, Wake& wake, TempNames& names, size_t most_work_files, size_t recent_kept);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Closes every old content it still holds: those not yet handed over and
  // those waiting for a sync thread here (the freeing then holds up the
  // main thread, once per directory sync), and waits for the ones a sync
  // thread is closing.
  void let_go_all() override;

  // The file whose turn it is (null between files): what an ending abandons
  // with the files in flight.
  void set_current(FileInProcess* file) { current_ = file; }

  // Takes a file whose work file is written out. Serial: makes it durable and
  // swaps it in now; else hands it to a sync thread, and what is printed
  // from now on is held behind it. A failure (this file's, or that of an
  // earlier file whose swap came due) is returned, of the file that failed;
  // the key that ended a wait here, of this file.
  Failure commit(std::unique_ptr<FileInProcess> file);

  // Swaps in, in order, the files at the front whose syncs are done, without
  // waiting.
  Failure swap_due();
  // Swaps every file in flight in, in order, waiting for their syncs; the
  // wait is a safe point (a key pressed meanwhile keeps the file waited for
  // as it was, and is returned without a file).
  Failure swap_in_all();

  // Whether a file in flight, or one of the last swapped in, is the file
  // `info` names: a look taken ahead of it saw what is no longer there.
  bool in_flight_or_replaced(const platform::FileInfo& info) const;
  bool empty() const { return pending_.empty(); }

  // Files in flight, or old contents of files swapped in that a sync thread
  // has yet to let go.
  bool holds_anything() const { return !pending_.empty() || closes_due_.load() > 0; }
  bool serial() const { return serial_; }
  // From here on each file is made durable and swapped in at once: the
  // files in flight are swapped in first, and the old contents that sync
  // threads still hold are let go, so that nothing the committer holds
  // takes space or descriptors from the file whose turn it is.
  Failure go_serial();

  // For the ending by `ending`: swaps in, in order, the files in flight
  // before its file, as the serial run would have, printing what they print
  // there. A failure that comes first (an earlier file's, or the key in a
  // wait) is returned: that one ends the run instead. For the key, with no
  // file in process, the serial run was making the last file durable or had
  // done it: a last file whose sync is still under way, or ended after the
  // key came, stays as it was, and the key of that file is returned. None:
  // `ending` ends the run. Afterwards nothing is in flight.
  Failure complete_for_ending(const Failure& ending);
  // Forgets the files in flight: their work files deleted unreported, what
  // was printed after them dropped. The run ends before their turn.
  void abandon();

 private:
  struct Pending {
    std::unique_ptr<FileInProcess> file;  // null for a descriptor to close
    int sync_fd = -1;                     // the work file's, as the sync thread sees it
    std::vector<int> close_fds;           // old contents to let go there, after the sync
    std::string held;                     // what was printed after it, until the next file
    std::atomic<bool> synced{false};
    int sync_error = 0;
    bool abandoned = false;  // given up while its sync ran: the sync thread closes it
    // The key had come by the time its sync was done: in the serial run it
    // was seen before the swap.
    std::atomic<bool> key_by_sync{false};
  };
  Failure commit_serially(std::unique_ptr<FileInProcess> file);
  enum class Wait {
    no,         // only a file whose sync is done
    until_key,  // for the sync, unless the key comes (Failure::key, the file still in flight)
    always,     // for the sync, whatever comes
  };
  // Whether the front file is durable (`*synced`), waited for as `wait`
  // says; the key that ends a wait is the failure.
  Failure wait_for_sync(const Pending& p, Wait wait, bool* synced);
  // Swaps in the file at the front. `stop_after_key`: a key that came during
  // the swap ends the run right after it.
  Failure complete_front(Wait wait, bool stop_after_key);
  Failure failed_at(const std::shared_ptr<Pending>& p, const Failure& f);
  Failure failed_here(std::unique_ptr<FileInProcess> file, const Failure& f);
  // The file being committed when the files before it end the run.
  Failure not_reached(std::unique_ptr<FileInProcess> file, const Failure& f);
  Failure stopped_after(const std::shared_ptr<Pending>& p);
  void keep(std::unique_ptr<FileInProcess> file);
  // Before its swap: a file that the swap then leaves as it was is only
  // looked at again. Memory refused for it is the file's failure.
  Failure remember_swap(const platform::FileInfo& replaced);
  void add_in_flight(const std::shared_ptr<Pending>& p);
  std::shared_ptr<Pending> pop_front_in_flight();
  // Takes back the file just put in flight.
  std::shared_ptr<Pending> pop_back_in_flight();
  // Lets an old content's descriptor go on a sync thread.
  void close_later(int fd);
  void hand_over_closes();
  // Closes old contents handed over, wherever they are let go.
  void let_go(const std::vector<int>& old_contents);
  void sync_loop();
  // A sync thread's part of sync_loop for one file: its sync and what becomes
  // of it; the old contents that came with it are moved to `*old_contents`.
  void sync_file(Pending& p, std::vector<int>* old_contents);
  bool start_thread();  // with the lock held
  void capture_behind_last();

  Run& run_;
  Wake& wake_;
  TempNames& names_;  // for a work file's name taken by the time of its swap
  const size_t most_work_files_;
  const size_t recent_kept_;
  bool serial_;
  FileInProcess* current_ = nullptr;
  bool failed_ = false;  // the run ends at a file that failed: nothing more completes
  // The files given up at such an ending, kept until the run is over: the
  // failed one, which its failure points at, and the one that was in process.
  std::vector<std::shared_ptr<Pending>> kept_;
  std::vector<std::unique_ptr<FileInProcess>> kept_files_;
  static constexpr size_t kMostKept = 4;

  std::deque<std::shared_ptr<Pending>> pending_;  // in the run's order; the main thread's
  std::deque<std::pair<dev_t, ino_t>> recent_;    // the last files swapped in
  // The same, counted by file: every look at a file's turn asks, and the
  // ring holds a window's worth.
  struct FileHash {
    size_t operator()(const std::pair<dev_t, ino_t>& f) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(f.second) * 0x9e3779b97f4a7c15ULL ^
                                   static_cast<uint64_t>(f.first));
    }
  };
  std::unordered_map<std::pair<dev_t, ino_t>, unsigned, FileHash> recent_count_;
  // The files in flight, counted the same way: asked as often, and a walk
  // through `pending_` would touch every one of them for each look.
  std::unordered_map<std::pair<dev_t, ino_t>, unsigned, FileHash> in_flight_count_;

  std::mutex mutex_;
  std::condition_variable work_;     // a sync to make, or stop
  std::condition_variable idle_cv_;  // a sync thread has nothing more to do
  std::deque<std::shared_ptr<Pending>> to_sync_;
  bool stop_ = false;
  size_t idle_ = 0;                    // sync threads waiting for work
  std::atomic<size_t> closes_due_{0};  // descriptors handed to close_later, not yet closed
  std::vector<int> closes_held_;       // of those, the ones not yet handed to a sync thread
  // The old content of the file being swapped in, held from before its swap
  // until it goes to close_later; -1 once a directory sync let it go.
  int swapping_old_ = -1;
  std::vector<std::thread> threads_;
};

}  // namespace zt::engine
