#include "engine/overlapped_syncs.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "engine/work_file.h"
#include "run/endings.h"
#include "run/interrupt.h"

namespace zt::engine {

OverlappedSyncs::OverlappedSyncs(Run& run, size_t most_work_files)
    : run_(run), most_work_files_(std::max<size_t>(2, most_work_files)) {
  run_.pending = this;
}

OverlappedSyncs::~OverlappedSyncs() {
  abandon();
  run_.pending = nullptr;
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    work_.notify_all();
    // A thread being started is joined with the others.
    work_.wait(lock, [&] { return starting_ == 0; });
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& t : threads) t.join();
}

bool OverlappedSyncs::start_thread(std::unique_lock<std::mutex>& lock, bool needed) {
  ++starting_;
  lock.unlock();
  std::thread t;
  std::exception_ptr refused;
  try {
    t = std::thread([this] { sync_loop(); });
  } catch (const std::system_error&) {
    refused = std::current_exception();
  }
  lock.lock();
  --starting_;
  if (t.joinable()) threads_.push_back(std::move(t));
  work_.notify_all();
  // Without a first thread no file would ever be made durable.
  if (refused && needed) std::rethrow_exception(refused);
  return !refused;
}

void OverlappedSyncs::start_thread_if_wanted(std::unique_lock<std::mutex>& lock) {
  if (stop_ || to_sync_.empty() || threads_.size() + starting_ >= wanted_) return;
  // No more threads to be had: the ones there are make the files durable,
  // until a later file asks again.
  if (!start_thread(lock, false)) wanted_ = std::min(wanted_, threads_.size() + starting_);
}

void OverlappedSyncs::sync_loop() {
  // Signals are the main thread's: it holds them off during a swap.
  run_.platform.block_signals();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !to_sync_.empty(); });
    if (to_sync_.empty()) return;
    std::shared_ptr<Pending> p = to_sync_.front();
    to_sync_.pop_front();
    // More files waiting than threads making them durable: one more thread,
    // started here and not in the loop's way.
    start_thread_if_wanted(lock);
    lock.unlock();
    int err = 0;
    if (p->file == nullptr)
      run_.platform.release(p->close_fd);
    else if (run_.platform.fdatasync(p->file->work.fd) != 0)
      err = errno;
    lock.lock();
    p->sync_error = err;
    p->synced.store(true);
    synced_.notify_all();
  }
}

void OverlappedSyncs::hand_off(std::unique_ptr<FileInProcess> file) {
  if (pending_.size() + 1 >= most_work_files_) complete_front(true);
  auto p = std::make_shared<Pending>();
  p->file = std::move(file);
  p->pattern_index = run_.pattern_index;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    to_sync_.push_back(p);
    // A thread for each file being made durable, up to the most: a run
    // that changes nothing starts none. The loop starts the first; the
    // sync threads start the others as files wait for them.
    wanted_ = std::max(wanted_, std::min(pending_.size() + 1, most_work_files_ - 1));
    if (threads_.empty() && starting_ == 0) start_thread(lock, true);
  }
  work_.notify_one();
  pending_.push_back(p);
  run_.console.hold();
}

int OverlappedSyncs::wait_for_sync(Pending& p) {
  std::unique_lock<std::mutex> lock(mutex_);
  synced_.wait(lock, [&] { return p.synced.load(); });
  return p.sync_error;
}

void OverlappedSyncs::close_later(int fd) {
  auto p = std::make_shared<Pending>();
  p->close_fd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_sync_.push_back(std::move(p));
  }
  work_.notify_one();
}

namespace {

// Holds the old content of a file being swapped in until a sync thread lets
// it go: the removal of the backup name is then only a name's, and the file
// system frees the old content on that thread, not in the loop's way.
class OldContent {
 public:
  OldContent(platform::Platform& p, int fd) : platform_(p), fd_(p.duplicate(fd)) {}
  ~OldContent() {
    if (fd_ >= 0) platform_.release(fd_);
  }
  OldContent(const OldContent&) = delete;
  OldContent& operator=(const OldContent&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  platform::Platform& platform_;
  int fd_;
};

}  // namespace

void OverlappedSyncs::complete_front(bool look_at_key) {
  std::shared_ptr<Pending> p = pending_.front();
  pending_.pop_front();
  const int sync_error = wait_for_sync(*p);
  OldContent old_content(run_.platform, p->file->input.fd);
  // The file's own lines go where it stood, in front of what was printed
  // after it; the run's state is as it was at its turn.
  FileInProcess* current = run_.file;
  const int index = run_.pattern_index;
  interrupted_ = current;
  run_.file = p->file.get();
  run_.pattern_index = p->pattern_index;
  run_.completing = true;
  run_.console.set_around(true);
  // A key pressed while the file was made durable keeps it as it was, as
  // in the serial run; one that came during a later file's copy is acted
  // on at that file.
  if (look_at_key && !run_.acting_on_key) check_interrupt(run_);
  swap_in_synced(run_, *p->file, sync_error);
  run_.console.set_around(false);
  run_.completing = false;
  run_.pattern_index = index;
  run_.file = current;
  interrupted_ = nullptr;
  run_.console.release_front();
  if (int fd = old_content.release(); fd >= 0) close_later(fd);
}

bool OverlappedSyncs::holds(const platform::FileInfo& info) const {
  for (const auto& p : pending_)
    if (p->file->info.dev == info.dev && p->file->info.ino == info.ino) return true;
  return false;
}

void OverlappedSyncs::complete_all() {
  while (!pending_.empty()) complete_front(true);
}

void OverlappedSyncs::complete_ready() {
  // Not while completing or acting on the key, which complete in order
  // themselves. A key pressed meanwhile came during the file in process,
  // after these were durable: that file's own safe point acts on it.
  if (run_.completing || run_.acting_on_key) return;
  while (!pending_.empty() && pending_.front()->synced.load()) complete_front(false);
}

void OverlappedSyncs::abandon() {
  // The run ends at a file before these: none of them was reached, so none
  // is changed, none leaves a work file, and nothing they printed shows.
  std::vector<FileInProcess*> files;
  for (auto& p : pending_) files.push_back(p->file.get());
  if (interrupted_ != nullptr) files.push_back(interrupted_);
  for (auto& p : pending_) wait_for_sync(*p);
  for (FileInProcess* f : files) {
    if (f->work.is_open()) run_.platform.close(f->work.fd);
    f->work.detach();
    if (f->input.is_open()) run_.platform.close(f->input.fd);
    f->input.fd = -1;
    if (f->work_file_exists) run_.platform.unlink(f->work_path.c_str());
    f->work_file_exists = false;
  }
  pending_.clear();
  interrupted_ = nullptr;
  run_.console.set_around(false);
  run_.console.drop_held();
}

}  // namespace zt::engine
