// Reading ahead: worker threads open and scan the files of a run before the
// main loop reaches them, in the run's order, within a bounded window. They
// only read and never print, change or end anything: each leaves a Probe of
// what it found, and the main loop takes the probes strictly in order and
// does at each file's turn what the serial run does there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan.h"
#include "engine/searcher.h"
#include "platform/platform.h"

namespace zt::engine {

// What a look at one candidate found, as far as it could go without
// changing anything.
struct Probe {
  enum class Kind {
    missing,      // lstat: no entry of that name (ENOENT, ENOTDIR); passed over
    not_a_file,   // lstat: not an ordinary file; passed over
    open_failed,  // the open or the write check failed (fd open if it was the check)
    bind_failed,  // fstat of the open file failed (fd open)
    not_regular,  // opened, but no ordinary file after all (fd open)
    read_failed,  // a read failed (fd open)
    unchanged,    // read to its end without an occurrence; closed (close_error)
    found,        // an occurrence: fd open, `stop` says where the scan resumes
  };
  Kind kind = Kind::not_a_file;
  int error = 0;        // errno of the failed call
  int close_error = 0;  // errno of a failed close of an unchanged file, or 0
  int lstat_error = 0;  // errno of a failed lstat, or 0
  int fd = -1;
  platform::FileInfo info{};
  ScanResult stop;
};

// A file the run may change: its path, and what its directory's listing
// said it is (unknown for a name not looked up in a listing).
struct Candidate {
  std::string path;
  platform::EntryKind kind = platform::EntryKind::unknown;
};

// Looks at the candidate as the serial run does, up to the scan: the kind is
// `found` when the file is open and ready to be scanned.
Probe open_candidate(platform::Platform& platform, const Candidate& candidate, size_t block_size);
// Scans an opened candidate up to its first occurrence; `buffer` is the
// scan's (held room and one block).
void scan_candidate(platform::Platform& platform, Probe* probe, const Searcher& searcher,
                    const AlignedBuffer& buffer);
// What the scan's result makes of the probe: a read error, no occurrence
// (then the file is closed), or where the copy goes on.
void finish_scan(platform::Platform& platform, Probe* probe);

class ReadAhead {
 public:
  // Starts `workers` threads over `candidates`, at most `window` probes
  // ahead of the one the main loop takes next.
  ReadAhead(platform::Platform& platform, const Searcher& searcher, size_t block_size,
            std::vector<Candidate> candidates, unsigned workers, size_t window);
  // Stops the workers, waits for them, and closes what no one took.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t size() const { return candidates_.size(); }
  const std::string& path(size_t i) const { return candidates_[i].path; }
  // The probe of candidate `i`, the next in order; waits for it.
  Probe take(size_t i);

 private:
  struct Slot {
    std::atomic<bool> done{false};
    Probe probe;
  };
  void work();
  bool claim(size_t* i);
  void scan(Probe* probe, const AlignedBuffer& buffer);

  platform::Platform& platform_;
  const Searcher& searcher_;
  const size_t block_size_;
  const std::vector<Candidate> candidates_;
  const size_t window_;

  // Waking a thread costs more than most probes, so neither side takes a
  // lock on the common path and each wakes the other only when it must: a
  // worker the main loop only when it waits for that probe, the main loop
  // the workers once every quarter of the window it has taken.
  std::vector<Slot> slots_;  // ring of `window_`, by candidate index
  std::atomic<size_t> next_claim_{0};
  std::atomic<size_t> next_take_{0};
  std::atomic<unsigned> room_epoch_{0};  // bumped as the window moves on, or to stop
  std::atomic<bool> stop_{false};

  std::mutex big_mutex_;
  std::condition_variable big_;  // a whole-block buffer is free, or stop
  std::vector<std::unique_ptr<AlignedBuffer>> big_buffers_;  // at most kBigScans
  std::vector<AlignedBuffer*> free_big_;

  std::thread starter_;               // the first worker, which starts the others
  std::vector<std::thread> threads_;  // the others, filled by the first only
};

}  // namespace zt::engine
