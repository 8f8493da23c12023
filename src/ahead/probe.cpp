/*
 * Takes one candidate from its directory entry to a verdict held in a `Probe`: open_candidate
 * checks and opens it, scan_candidate searches it up to the first occurrence, and finish_scan
 * translates how the scan ended. Each step sets the kind before it can return early, so the caller
 * acts on the kind and, after a failure, on the saved errno. Whatever descriptors the probe still
 * holds are the caller's to close, through drop where the probe is not used.
 */
#include "ahead/probe.h"

#include <cerrno>

namespace zt::engine {

namespace {

using Next = search::MatchSink::Next;

// Stops at the first occurrence: the file's turn goes on from there.
class FirstOccurrence final : public search::MatchSink {
 public:
  FirstOccurrence(const std::atomic<bool>& halt, platform::Host* key) : halt_(halt), key_(key) {}
  Next first_match(off_t) override { return Next::stop; }
  Next bytes(const uint8_t*, size_t, Piece) override { return Next::go_on; }
  Next match() override { return Next::go_on; }
  Next match_run(size_t) override { return Next::go_on; }
  // Returns the same `stop` as first_match does; finish_scan tells the two apart by `at_first`,
  // which decides whether the file stays open.
  Next after_read() override {
    if (halt_.load(std::memory_order_relaxed)) return Next::stop;
    if (key_ != nullptr && key_->interrupt_requested()) return Next::stop;
    return Next::go_on;
  }

 private:
  const std::atomic<bool>& halt_;
  platform::Host* key_;
};

// Compares the file's identity, not its name, so output reached through another path or a hard
// link is recognised too. A stream whose identity is not known matches nothing.
bool is_own_output(const platform::FileInfo& info, const platform::StandardStreams& own) {
  return (own.output_known && info.same_file(own.output)) ||
         (own.error_known && info.same_file(own.error));
}

}  // namespace

Probe open_candidate(platform::FileSystem& fs, const Item& item, size_t block_size,
                     const platform::StandardStreams& own_output, platform::Host* key) {
  Probe probe;
  const int dir = item.dir->fd();
  const char* name = item.entry.name.c_str();
  probe.kind = Probe::Kind::passed_over;
  // As a listing does: gone or not an ordinary file, passed over; a name
  // the system refuses to look at goes on to its open, which says why. What
  // the listing said needs no second look.
  if (item.entry.kind == platform::EntryKind::unknown) {
    platform::FileInfo listed;
    // Any other lstat error, EACCES for one, falls through to the open, whose own errno is then
    // the one kept.
    if (fs.lstat(dir, name, &listed) == 0) {
      if (!listed.is_regular()) return probe;
    } else if (errno == ENOENT || errno == ENOTDIR) {
      return probe;
    }
    if (key != nullptr && key->interrupt_requested()) {
      probe.kind = Probe::Kind::not_probed;
      return probe;
    }
  } else if (item.entry.kind != platform::EntryKind::regular) {
    return probe;
  }
  // Covers two failures: with fd at -1 the open itself failed, with fd open it was the write check
  // further down.
  probe.kind = Probe::Kind::open_failed;
  probe.fd = fs.open_read(dir, name);
  if (probe.fd < 0) {
    probe.error = errno;
    return probe;
  }
  if (fs.fstat(probe.fd, &probe.info) != 0) {
    probe.kind = Probe::Kind::bind_failed;
    probe.error = errno;
    return probe;
  }
  // Dropped before the kind is set, and nothing stays open: an entry passed over leaves its turn
  // nothing to close.
  if (is_own_output(probe.info, own_output)) {
    drop(fs, &probe);
    probe.kind = Probe::Kind::passed_over;
    return probe;
  }
  if (!probe.info.is_regular()) {
    probe.kind = Probe::Kind::not_regular;
    return probe;
  }
  if (fs.check_writable(probe.fd, dir, name) != 0) {
    probe.error = errno;
    return probe;
  }
  probe.kind = Probe::Kind::found;
  // Only a file that takes more than one block to read is worth the advice; size equal to
  // block_size is not.
  if (probe.info.size > static_cast<off_t>(block_size)) fs.advise_sequential(probe.fd);
  return probe;
}

void scan_candidate(platform::FileSystem& fs, Probe* probe, const search::Searcher& searcher,
                    const search::AlignedBuffer& buffer, const std::atomic<bool>& halt,
                    platform::Host* key) {
  FirstOccurrence sink(halt, key);
  search::ScanRange from_start;
  from_start.by_offset = true;
  // The size fstat gave at the open; the file may have grown or shrunk by the time it is read.
  from_start.known_size = probe->info.size;
  probe->stop = search::scan_file(fs, probe->fd, searcher, buffer, sink, from_start);
  finish_scan(fs, probe);
}

// Expects a probe whose kind is `found`, since a stop at the first occurrence changes nothing
// here. The error is tested first, so a failed read counts as read_failed whatever else the result
// says.
void finish_scan(platform::FileSystem& fs, Probe* probe) {
  if (!probe->stop.ok) {
    probe->kind = Probe::Kind::read_failed;
    probe->error = probe->stop.error;
  } else if (probe->stop.stopped && !probe->stop.at_first) {
    drop(fs, probe);
    probe->kind = Probe::Kind::not_probed;
  } else if (!probe->stop.stopped) {
    probe->kind = Probe::Kind::unchanged;
    // Closed with close, not release, because its failure is kept for the file's turn to act on.
    if (fs.close(probe->fd) != 0) probe->close_error = errno;
    probe->fd = -1;
  }
}

// Works on a probe in any state: each descriptor is released only if held and then set to -1, so
// calling it again does nothing.
void drop(platform::FileSystem& fs, Probe* probe) {
  if (probe->fd >= 0) fs.release(probe->fd);
  probe->fd = -1;
  // A work file without a name is gone with its descriptor.
  if (probe->work_fd >= 0) fs.release(probe->work_fd);
  probe->work_fd = -1;
}

}  // namespace zt::engine
