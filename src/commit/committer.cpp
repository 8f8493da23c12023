#include "commit/committer.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "commit/work_file.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt::engine {

Committer::Committer(Run& run, Wake& wake, TempNames& names, size_t most_work_files,
                     size_t recent_kept)
    : run_(run),
      wake_(wake),
      names_(names),
      most_work_files_(std::max<size_t>(1, most_work_files)),
      recent_kept_(recent_kept),
      serial_(most_work_files <= 1) {
  // Room for what an ending keeps (the file that failed, the one in
  // process): an ending asks for no memory to keep them.
  kept_.reserve(kMostKept);
  kept_files_.reserve(kMostKept);
  run_.old_contents = this;
}

Committer::~Committer() {
  run_.old_contents = nullptr;
  abandon();
  hand_over_closes();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  // A sync thread may start another until it sees stop_; join until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

bool Committer::start_thread() {
  // Called with the lock held. Room for it first: a thread started is
  // always kept, to be joined.
  try {
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::thread t;
  if (!run_.crew.start(&t, [this] { sync_loop(); })) return false;
  threads_.push_back(std::move(t));
  return true;
}

void Committer::sync_loop() {
  // Nothing in it asks for memory but the start of another thread, which
  // takes a refusal as no thread.
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    idle_cv_.notify_all();
    work_.wait(lock, [&] { return stop_ || !to_sync_.empty(); });
    --idle_;
    if (to_sync_.empty()) return;
    std::shared_ptr<Pending> p = to_sync_.front();
    to_sync_.pop_front();
    // More files waiting than threads making them durable: one more thread,
    // started here and not in the main loop's way.
    if (!stop_ && !to_sync_.empty() && idle_ == 0 && threads_.size() + 1 < most_work_files_)
      (void)start_thread();
    // Taken under the lock, where let_go_all takes those still waiting.
    std::vector<int> old_contents;
    if (p->file == nullptr) old_contents.swap(p->close_fds);
    lock.unlock();
    if (p->file != nullptr) sync_file(*p, &old_contents);
    // Old contents that came with it go after its sync, which their freeing
    // would otherwise hold up.
    let_go(old_contents);
    lock.lock();
  }
}

void Committer::sync_file(Pending& p, std::vector<int>* old_contents) {
  int err = 0;
  if (run_.platform.fdatasync(p.sync_fd) != 0) err = errno;
  // Whether the key came before the sync was done, as the serial run asks
  // right after its sync: one still on its way to the main thread counts.
  if (run_.platform.interrupt_arrived()) p.key_by_sync.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  p.sync_error = err;
  // Before it counts as synced: the main loop may let go of the file then.
  old_contents->swap(p.close_fds);
  p.synced.store(true);
  if (p.abandoned) p.file->close_unwritten(run_.platform);
  wake_.notify();
}

void Committer::let_go_all() {
  if (swapping_old_ >= 0) {
    run_.platform.release(swapping_old_);
    swapping_old_ = -1;
  }
  std::vector<int> old_contents;
  old_contents.swap(closes_held_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Those waiting for a thread, and those of files in flight, whose syncs
    // may be under way: closed here rather than after those syncs.
    for (const auto* waiting : {&to_sync_, &pending_}) {
      for (const std::shared_ptr<Pending>& p : *waiting) {
        old_contents.insert(old_contents.end(), p->close_fds.begin(), p->close_fds.end());
        p->close_fds.clear();
      }
    }
  }
  let_go(old_contents);
  // The rest are being closed by sync threads, each of which tells idle_cv_
  // once it is done.
  std::unique_lock<std::mutex> lock(mutex_);
  idle_cv_.wait(lock, [&] { return closes_due_.load() == 0; });
}

void Committer::close_later(int fd) {
  try {
    closes_held_.push_back(fd);
  } catch (const std::bad_alloc&) {
    // No room to hold it: let go here, in the main loop's way.
    run_.platform.release(fd);
    return;
  }
  closes_due_.fetch_add(1);
  // Most go with the next file handed to a sync thread, at no wake-up of
  // their own; a run that swaps in more than it commits hands them over
  // now and then.
  if (closes_held_.size() >= kClosesPerHandOver) hand_over_closes();
}

void Committer::hand_over_closes() {
  if (closes_held_.empty()) return;
  std::shared_ptr<Pending> p;
  try {
    p = std::make_shared<Pending>();
    p->close_fds.swap(closes_held_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!threads_.empty()) {
      to_sync_.push_back(p);
      p = nullptr;
    }
  } catch (const std::bad_alloc&) {
    // No room to hand them over: let go here.
    if (p != nullptr) closes_held_.swap(p->close_fds);
    std::vector<int> held;
    held.swap(closes_held_);
    let_go(held);
    return;
  }
  if (p == nullptr) {
    work_.notify_one();
    return;
  }
  // No sync thread to take them: let go here.
  let_go(p->close_fds);
}

void Committer::let_go(const std::vector<int>& old_contents) {
  for (int fd : old_contents) {
    run_.platform.release(fd);
    closes_due_.fetch_sub(1);
  }
}

void Committer::capture_behind_last() {
  run_.console.capture(pending_.empty() ? nullptr : &pending_.back()->held);
}

Failure Committer::remember_swap(const platform::FileInfo& replaced) {
  if (recent_kept_ == 0) return Failure{};
  const std::pair<dev_t, ino_t> key{replaced.dev, replaced.ino};
  try {
    // Counted first: a refusal in either leaves the two as they were.
    ++recent_count_[key];
    try {
      recent_.push_back(key);
    } catch (const std::bad_alloc&) {
      if (--recent_count_[key] == 0) recent_count_.erase(key);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return Failure::of(rows::kNoMemoryAtFile, ENOMEM);
  }
  if (recent_.size() > recent_kept_) {
    const auto oldest = recent_count_.find(recent_.front());
    if (--oldest->second == 0) recent_count_.erase(oldest);
    recent_.pop_front();
  }
  return Failure{};
}

void Committer::add_in_flight(const std::shared_ptr<Pending>& p) {
  const std::pair<dev_t, ino_t> key{p->file->info.dev, p->file->info.ino};
  ++in_flight_count_[key];
  try {
    pending_.push_back(p);
  } catch (const std::bad_alloc&) {
    if (--in_flight_count_[key] == 0) in_flight_count_.erase(key);
    throw;
  }
}

std::shared_ptr<Committer::Pending> Committer::pop_back_in_flight() {
  std::shared_ptr<Pending> p = std::move(pending_.back());
  pending_.pop_back();
  const auto it = in_flight_count_.find({p->file->info.dev, p->file->info.ino});
  if (--it->second == 0) in_flight_count_.erase(it);
  return p;
}

std::shared_ptr<Committer::Pending> Committer::pop_front_in_flight() {
  std::shared_ptr<Pending> p = std::move(pending_.front());
  pending_.pop_front();
  const auto it = in_flight_count_.find({p->file->info.dev, p->file->info.ino});
  if (--it->second == 0) in_flight_count_.erase(it);
  return p;
}

bool Committer::in_flight_or_replaced(const platform::FileInfo& info) const {
  const std::pair<dev_t, ino_t> key{info.dev, info.ino};
  return in_flight_count_.count(key) != 0 || recent_count_.count(key) != 0;
}

void Committer::keep(std::unique_ptr<FileInProcess> file) {
  try {
    kept_files_.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
    // Past the room kept for them: what it holds goes now, and it stays,
    // never freed, for the ending that names it.
    give_up_file(run_.platform, *file);
    (void)file.release();
  }
}

Failure Committer::failed_here(std::unique_ptr<FileInProcess> file, const Failure& f) {
  // The file whose turn it is failed: the files before it still complete,
  // as they would have in a serial run, when the run ends at it.
  FileInProcess* const failed = file.get();
  keep(std::move(file));
  return f.at(failed);
}

Failure Committer::commit_serially(std::unique_ptr<FileInProcess> owned) {
  FileInProcess& file = *owned;
  // What was printed shows before the sync, which may take a while.
  run_.console.flush();
  Failure f = make_durable(run_, file);
  // A key pressed while the work file was synced still keeps the file as it was.
  if (!f && key_pressed(run_)) f = Failure::key();
  if (!f) f = remember_swap(file.info);
  bool restored = false;
  if (!f) f = swap_in(run_, names_, file, &restored);
  if (f) return failed_here(std::move(owned), f);
  return Failure{};
}

Failure Committer::commit(std::unique_ptr<FileInProcess> file) {
  file->expect(Stage::written_out);
  if (serial_) return commit_serially(std::move(file));
  if (pending_.size() + 1 >= most_work_files_) {
    // As many work files as may exist: the oldest is swapped in first.
    if (Failure f = complete_front(Wait::until_key, true)) return not_reached(std::move(file), f);
  }
  std::shared_ptr<Pending> p;
  try {
    p = std::make_shared<Pending>();
  } catch (const std::bad_alloc&) {
    return failed_here(std::move(file), Failure::of(rows::kNoMemoryAtFile, ENOMEM));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sync thread for each file being made durable, up to the most: a
    // run that changes nothing starts none. The main loop starts the first.
    if (threads_.empty() && !start_thread()) {
      // No thread to be had: this file, and every later one, at once.
      serial_ = true;
    }
  }
  if (serial_) {
    if (Failure f = swap_in_all()) return not_reached(std::move(file), f);
    return commit_serially(std::move(file));
  }
  p->sync_fd = file->work.fd;
  p->file = std::move(file);
  // Memory refused on the way is this file's failure, and nothing of it is
  // in flight: it is given back to be kept for the ending.
  const Failure no_memory = Failure::of(rows::kNoMemoryAtFile, ENOMEM);
  try {
    add_in_flight(p);
  } catch (const std::bad_alloc&) {
    return failed_here(std::move(p->file), no_memory);
  }
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    p->close_fds.swap(closes_held_);
    to_sync_.push_back(p);
  } catch (const std::bad_alloc&) {
    closes_held_.swap(p->close_fds);
    (void)pop_back_in_flight();
    return failed_here(std::move(p->file), no_memory);
  }
  work_.notify_one();
  capture_behind_last();
  return Failure{};
}

Failure Committer::not_reached(std::unique_ptr<FileInProcess> file, const Failure& f) {
  // A file before it failed, or the key came during a swap before it: the
  // run ends there, and this file was never reached, so nothing of it stays.
  // A key that only ended the wait leaves it the file in process, for the
  // ending to close, delete and name.
  FileInProcess* const in_process = file.get();
  if (failed_) give_up_file(run_.platform, *file);
  keep(std::move(file));
  return failed_ ? f : f.at(in_process);
}

Failure Committer::failed_at(const std::shared_ptr<Pending>& p, const Failure& f) {
  failed_ = true;
  kept_.push_back(p);
  // The run ends at this file: the files after it, the one in process
  // included, were never reached. None of them is changed, none leaves a
  // work file, and nothing they printed shows.
  if (current_ != nullptr) give_up_file(run_.platform, *current_);
  current_ = nullptr;
  abandon();
  return f.at(p->file.get());
}

Failure Committer::wait_for_sync(const Pending& p, Wait wait, bool* synced) {
  *synced = p.synced.load();
  if (*synced || wait == Wait::no) return Failure{};
  for (;;) {
    const uint64_t armed = wake_.arm();
    // Waiting for a sync is a safe point: the key ends the wait, and the
    // ending decides what becomes of the files in flight.
    if (wait == Wait::until_key && key_pressed(run_)) {
      wake_.disarm();
      return Failure::key();
    }
    if (p.synced.load()) break;
    wake_.wait(armed, run_.platform);
  }
  wake_.disarm();
  *synced = true;
  return Failure{};
}

Failure Committer::complete_front(Wait wait, bool stop_after_key) {
  bool synced = false;
  if (Failure f = wait_for_sync(*pending_.front(), wait, &synced)) return f;
  if (!synced) return Failure{};
  std::shared_ptr<Pending> p = pop_front_in_flight();
  // The file's own lines go where it stood, in front of what was printed
  // after it.
  run_.console.capture(nullptr);
  // While it is swapped in, a second descriptor holds its old content, and
  // a sync thread lets it go after: the old content is freed there, not in
  // the main loop's way (unless a directory sync during the swap let it go).
  swapping_old_ = run_.platform.duplicate(p->file->input.fd);
  Failure f = make_durable(run_, *p->file, p->sync_error);
  if (!f) f = remember_swap(p->file->info);
  bool restored = false;
  if (!f) f = swap_in(run_, names_, *p->file, &restored);
  const int old_content = swapping_old_;
  swapping_old_ = -1;
  if (f) {
    if (old_content >= 0) run_.platform.release(old_content);
    return failed_at(p, f);
  }
  if (old_content >= 0) close_later(old_content);
  if (stop_after_key && p->file->key_during_swap) {
    // The key came during the swap, which holds it off: as in the serial
    // run it is acted on right after it, before the next file begins. The
    // files after this one, the one whose turn it is included, were never
    // reached.
    return stopped_after(p);
  }
  run_.console.write_held(p->held);
  capture_behind_last();
  run_.console.flush();
  return Failure{};
}

Failure Committer::stopped_after(const std::shared_ptr<Pending>& p) {
  failed_ = true;
  if (current_ != nullptr) give_up_file(run_.platform, *current_);
  current_ = nullptr;
  kept_.push_back(p);
  abandon();
  // Of the file swapped in: the ending names no file, and prints the
  // summary of its pattern.
  return Failure::key().at(p->file.get());
}

Failure Committer::go_serial() {
  if (Failure f = swap_in_all()) return f;
  serial_ = true;
  hand_over_closes();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_cv_.wait(lock, [&] { return to_sync_.empty() && idle_ == threads_.size(); });
  return Failure{};
}

Failure Committer::swap_due() {
  if (failed_) return Failure{};
  // A key that came before this look is left to the ending, which knows
  // whether a file is in process and so which files the serial run had
  // swapped in; one that comes during a swap is acted on right after it.
  if (key_pressed(run_)) return Failure{};
  while (!pending_.empty() && pending_.front()->synced.load())
    if (Failure f = complete_front(Wait::no, true)) return f;
  return Failure{};
}

Failure Committer::swap_in_all() {
  if (failed_) return Failure{};
  while (!pending_.empty())
    if (Failure f = complete_front(Wait::until_key, true)) return f;
  return Failure{};
}

Failure Committer::complete_for_ending(const Failure& ending) {
  if (failed_) return Failure{};
  if (!ending.interrupted) {
    // A key that ends a wait here meets the file that the failure met.
    while (!pending_.empty())
      if (Failure f = complete_front(Wait::until_key, true))
        return f.file != nullptr ? f : f.at(ending.file);
    return Failure{};
  }
  // The key is acted on. With a file in process, every file before it had
  // been swapped in before it began, in the serial run. With none, the
  // serial run was making the last file durable or had done it: a last file
  // whose sync is still under way, or ended after the key came, stays as it
  // was, and the key names it.
  const bool in_process = ending.file != nullptr;
  while (!pending_.empty()) {
    const std::shared_ptr<Pending>& front = pending_.front();
    if (!in_process && pending_.size() == 1 &&
        (!front->synced.load() || front->key_by_sync.load())) {
      std::shared_ptr<Pending> last = pop_front_in_flight();
      failed_ = true;
      run_.console.capture(nullptr);
      kept_.push_back(last);
      return Failure::key().at(last->file.get());
    }
    if (Failure f = complete_front(Wait::always, false)) return f;
  }
  return Failure{};
}

void Committer::abandon() {
  auto& fs = run_.platform;
  for (auto& p : pending_) {
    // Its name goes now; its descriptors once nobody syncs them.
    remove_work_file(fs, *p->file);
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = std::find(to_sync_.begin(), to_sync_.end(), p);
    if (queued != to_sync_.end()) {
      to_sync_.erase(queued);
      p->file->close_unwritten(fs);
      let_go(p->close_fds);
    } else if (p->synced.load()) {
      p->file->close_unwritten(fs);
    } else {
      p->abandoned = true;
    }
  }
  pending_.clear();
  in_flight_count_.clear();
  run_.console.capture(nullptr);
}

}  // namespace zt::engine
