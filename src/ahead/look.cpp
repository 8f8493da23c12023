/*
 * Opens one candidate, checks it and scans it for its first occurrence, and records the outcome in
 * a `Look`. open_candidate returns either a verdict that ends the look or `found`, which at that
 * point only means ready to be scanned. scan_candidate is for such a look alone, and finish_scan
 * turns the scan's result into the final kind. The descriptor travels in the look, with -1 for
 * none held.
 */
#include "ahead/look.h"

#include <cerrno>

#include "run/endings.h"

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
  // Called between reads, which is where a long scan without an occurrence can still be stopped.
  // The readers pass no key, so `halt` alone stops them.
  Next after_read() override {
    if (halt_.load(std::memory_order_relaxed)) return Next::stop;
    if (key_ != nullptr && key_->interrupt_requested()) return Next::stop;
    return Next::go_on;
  }

 private:
  const std::atomic<bool>& halt_;
  platform::Host* key_;
};

}  // namespace

Look open_candidate(platform::FileSystem& fs, const Item& item, size_t block_size,
                    const platform::StandardStreams& own_output, platform::Host* key) {
  Look look;
  const int dir = item.dir->fd();
  const char* name = item.entry.name.c_str();
  look.kind = Look::Kind::passed_over;
  // As a listing does: gone or not an ordinary file, passed over; a name
  // the system refuses to look at goes on to its open, which says why. What
  // the listing said needs no second look.
  if (item.entry.kind == platform::EntryKind::unknown) {
    platform::FileInfo listed;
    if (fs.lstat(dir, name, &listed) == 0) {
      if (!listed.is_regular()) return look;
    } else if (errno == ENOENT || errno == ENOTDIR) {
      return look;
    }
    // Asked before the open, so this way out has no descriptor to close.
    if (key != nullptr && key->interrupt_requested()) {
      look.kind = Look::Kind::not_taken;
      return look;
    }
  } else if (item.entry.kind != platform::EntryKind::regular) {
    return look;
  }
  // Stays in force until the write check has passed: a failure there returns open_failed as well,
  // but with fd still open.
  look.kind = Look::Kind::open_failed;
  look.fd = fs.open_read(dir, name);
  if (look.fd < 0) {
    look.error = errno;
    return look;
  }
  if (fs.fstat(look.fd, &look.info) != 0) {
    look.kind = Look::Kind::stat_failed;
    look.error = errno;
    return look;
  }
  // Needs the dev and ino that fstat has just filled in. As it comes before the test for a regular
  // file, output that goes to a pipe or a terminal is passed over too, not reported as
  // not_regular.
  if (is_own_output(own_output, look.info.dev, look.info.ino)) {
    drop(fs, &look);
    look.kind = Look::Kind::passed_over;
    return look;
  }
  // The listing spoke of a name; this asks the file really opened, which may have taken that name
  // since.
  if (!look.info.is_regular()) {
    look.kind = Look::Kind::not_regular;
    return look;
  }
  if (fs.check_writable(look.fd, dir, name) != 0) {
    look.error = errno;
    return look;
  }
  look.kind = Look::Kind::found;
  // A file of exactly block_size bytes gets no advice, one a byte longer does.
  if (look.info.size > static_cast<off_t>(block_size)) fs.advise_sequential(look.fd);
  return look;
}

void scan_candidate(platform::FileSystem& fs, Look* look, const search::Searcher& searcher,
                    const search::AlignedBuffer& buffer, const std::atomic<bool>& halt,
                    platform::Host* key) {
  FirstOccurrence sink(halt, key);
  search::ScanRange from_start;
  from_start.by_offset = true;
  from_start.known_size = look->info.size;
  from_start.holes = look->info.may_have_holes();
  look->stop = search::scan_file(fs, look->fd, searcher, buffer, sink, from_start);
  finish_scan(fs, look);
}

// A stop at the first occurrence matches no branch: the kind stays `found` and fd stays open for
// the file's turn. `at_first` tells that stop from one that `halt` or the key asked for.
void finish_scan(platform::FileSystem& fs, Look* look) {
  if (!look->stop.ok) {
    look->kind = Look::Kind::read_failed;
    look->error = look->stop.error;
  } else if (look->stop.stopped && !look->stop.at_first) {
    drop(fs, look);
    look->kind = Look::Kind::not_taken;
  } else if (!look->stop.stopped) {
    look->kind = Look::Kind::unchanged;
    if (fs.close(look->fd) != 0) look->close_error = errno;
    look->fd = -1;
  }
}

// With fd back at -1, a second call does not release the same descriptor again. The kind is left
// alone, so callers set it themselves.
void drop(platform::FileSystem& fs, Look* look) {
  if (look->fd >= 0) fs.release(look->fd);
  look->fd = -1;
  // A work file without a name is gone with its descriptor.
  look->premade.release();
}

// The kind is tested first, and a failed close of an unchanged file does not count: close_error is
// not looked at.
int Look::resource_failure() const {
  const bool failed =
      kind == Kind::open_failed || kind == Kind::stat_failed || kind == Kind::read_failed;
  return failed && is_resource_error(error) ? error : 0;
}

}  // namespace zt::engine
