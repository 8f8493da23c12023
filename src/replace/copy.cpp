#include "replace/copy.h"

#include <cerrno>

#include "commit/work_file.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace {

using Next = search::MatchSink::Next;
using Piece = search::MatchSink::Piece;

// row_of(): the failure row of a write, by the piece of the scan it carried.
const FailureRow& row_of(Piece piece) {
  switch (piece) {
    case Piece::held_in_front: return rows::kWriteHeldOrReplacement;
    case Piece::first_read_behind_held: return rows::kWriteFirstByteBehindHeld;
    case Piece::held_at_input_end: return rows::kWriteHeldAtEnd;
    case Piece::unheld: break;
  }
  return rows::kWriteUnheld;
}

// One byte goes into the buffer without a call.
bool put(WorkStream& work, const uint8_t* data, size_t n) {
  return n == 1 ? work.append_byte(*data) : work.append(data, n);
}

// What both copies share: every piece of the file into the work stream,
// each occurrence as the replacement bytes, the replacements counted in
// `*count`. `within_room`: nothing goes in that the stream's buffer cannot
// take without a write. A call returns false for a write that failed (errno
// set) or, within room, one that does not fit; nothing of it went in then.
// No virtual call: the sinks call it for every piece.
class Replacing {
 public:
  Replacing(WorkStream& work, std::string_view replacement, uint64_t* count, bool within_room)
      : work_(work), replacement_(replacement), count_(count), within_room_(within_room) {}

  bool piece(const uint8_t* data, size_t n) { return fits(1, n) && put(work_, data, n); }
  bool occurrence() {
    if (!replacement_.empty() &&
        (!fits(1, replacement_.size()) || !put(work_, replacement_bytes(), replacement_.size())))
      return false;
    ++*count_;
    return true;
  }
  // A run of `n` occurrences back to back.
  bool occurrences(size_t n) {
    if (!replacement_.empty() &&
        (!fits(n, replacement_.size()) ||
         !work_.append_repeated(replacement_bytes(), replacement_.size(), n)))
      return false;
    *count_ += n;
    return true;
  }

 private:
  const uint8_t* replacement_bytes() const {
    return reinterpret_cast<const uint8_t*>(replacement_.data());
  }
  // Whether `count` pieces of `size` bytes go in as they are.
  bool fits(size_t count, size_t size) const {
    return !within_room_ || size == 0 || count <= work_.space_left() / size;
  }

  WorkStream& work_;
  const std::string_view replacement_;
  uint64_t* const count_;
  const bool within_room_;
};

class WorkFileCopy final : public search::MatchSink {
 public:
  WorkFileCopy(Run& run, TempNames& names, FileInProcess& file,
               const std::function<void()>& between_reads)
      : replacing_(file.work, run.replacement.new_bytes, &file.match_count, false),
        run_(run),
        names_(names),
        file_(file),
        between_reads_(between_reads) {}

  Next first_match(off_t block_offset) override {
    // Only now is there a work file, and the bytes of the blocks before this
    // one go into it first.
    failure_ = create_work_file(run_, names_, file_);
    if (!failure_ && block_offset > 0) failure_ = copy_leading_bytes(run_, file_, block_offset);
    return failure_ ? Next::fail : Next::go_on;
  }
  Next bytes(const uint8_t* data, size_t n, Piece piece) override {
    if (replacing_.piece(data, n)) return Next::go_on;
    return failed(Failure::of(row_of(piece), errno));
  }
  // A hole's zeros stay a hole: the work file is written on behind them.
  Next zeros(off_t n, Piece piece) override {
    if (file_.work.skip(n)) return Next::go_on;
    return failed(Failure::of(row_of(piece), errno));
  }
  Next match() override {
    if (!replacing_.occurrence()) return failed(Failure::of(rows::kWriteHeldOrReplacement, errno));
    // The file's header line, once, after its first replacement: during a
    // long copy it says which file is in process.
    if (file_.match_count == 1) print_header(run_, file_);
    return Next::go_on;
  }
  Next match_run(size_t n) override {
    if (replacing_.occurrences(n)) return Next::go_on;
    return failed(Failure::of(rows::kWriteHeldOrReplacement, errno));
  }
  Next after_read() override {
    // During a long copy the files before it that are durable by now are
    // swapped in, so that what they printed shows; files that take a block
    // or two leave them to pile up and be swapped in together, which costs
    // the file system less.
    if (between_reads_ && ++reads_ % kReadsBetweenLooks == 0) between_reads_();
    if (key_pressed(run_)) return failed(Failure::key());
    return Next::go_on;
  }

  const Failure& failure() const { return failure_; }

 private:
  static constexpr unsigned kReadsBetweenLooks = 8;

  Next failed(const Failure& f) {
    failure_ = f;
    return Next::fail;
  }

  Replacing replacing_;
  Run& run_;
  TempNames& names_;
  FileInProcess& file_;
  const std::function<void()>& between_reads_;
  Failure failure_;
  unsigned reads_ = 0;
};

// The copy made ahead: every piece goes into the buffer, and a copy that
// would need a write before its end is declined, so that its one write is
// the one its copy at its turn makes.
class AheadCopy final : public search::MatchSink {
 public:
  AheadCopy(WorkStream& work, std::string_view replacement, const std::atomic<bool>& halt)
      : replacing_(work, replacement, &matches_, true), halt_(halt) {}

  Next first_match(off_t block_offset) override {
    started_ = true;
    return block_offset == 0 ? Next::go_on : decline();
  }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    return replacing_.piece(data, n) ? Next::go_on : decline();
  }
  // A file with a hole is copied at its turn.
  Next zeros(off_t, Piece) override { return decline(); }
  Next match() override { return replacing_.occurrence() ? Next::go_on : decline(); }
  Next match_run(size_t n) override { return replacing_.occurrences(n) ? Next::go_on : decline(); }
  Next after_read() override { return halt_.load() ? decline() : Next::go_on; }

  bool declined() const { return declined_; }
  bool started() const { return started_; }
  uint64_t matches() const { return matches_; }

 private:
  Next decline() {
    declined_ = true;
    return Next::stop;
  }

  uint64_t matches_ = 0;
  Replacing replacing_;
  const std::atomic<bool>& halt_;
  bool declined_ = false;
  bool started_ = false;
};

}  // namespace

void copy_ahead(platform::FileSystem& fs, const search::Searcher& searcher,
                const search::AlignedBuffer& buffer, std::string_view replacement,
                const std::atomic<bool>& halt, Look* look) {
  const search::ScanResult& stop = look->stop;
  const auto size = static_cast<size_t>(look->info.size);
  // The file is read into the front of the buffer, up to its size and no
  // further; the copy is gathered behind it.
  const size_t gathered_from = search::kHeldRoom + (size + 63) / 64 * 64;
  // The whole file in the block that the look read, and one that a copy at
  // its turn also reads whole and takes as the end without one more read.
  if (look->kind != Look::Kind::found || !look->premade.holds_work_file() ||
      stop.block_offset != 0 || stop.block_held != 0 || stop.block_size != size ||
      size >= buffer.size() - search::kHeldRoom || gathered_from >= buffer.size())
    return;
  WorkStream work(fs, buffer.data() + gathered_from, buffer.size() - gathered_from);
  work.attach(look->premade.fd);
  AheadCopy copy(work, replacement, halt);
  search::ScanRange range = search::resume_at(stop, look->info.size);
  range.to = look->info.size;  // never a read into the copy behind it
  const search::ScanResult scanned = search::scan_file(fs, look->fd, searcher, buffer, copy, range);
  if (copy.declined()) {
    // Nothing was written: the work file is as it was made.
    work.detach();
    return;
  }
  Premade::Copy& made = look->premade.copy;
  made.done = true;
  made.started = copy.started();
  made.matches = copy.matches();
  const auto met = [&made](const FailureRow& row, int error) {
    made.failed_row = &row;
    made.failed_error = error;
  };
  if (!scanned.ok) {
    met(rows::kReading, scanned.error);
  } else if (copy.started() && scanned.cut_short) {
    // Ended before the size it had at its open: cut short meanwhile.
    met(rows::kChanged, 0);
  } else if (copy.started() && !work.flush()) {
    met(rows::kCommitCloseFiles, errno);
  }
  work.detach();
}

Failure take_copy_ahead(Run& run, TempNames& names, FileInProcess& file) {
  file.expect(Stage::found);
  const Premade::Copy& ahead = file.premade.copy;
  const Failure met =
      ahead.failed_row != nullptr ? Failure::of(*ahead.failed_row, ahead.failed_error) : Failure{};
  // Before its first occurrence the copy at its turn makes no work file.
  if (ahead.started) {
    if (Failure f = create_work_file(run, names, file)) return f;
    file.match_count = ahead.matches;
  }
  // A failed read comes before the end of the copy, where the key is
  // looked at as at the end of a copy made now.
  if (met.row == &rows::kReading) return met;
  if (key_pressed(run)) return Failure::key();
  return met;
}

Failure copy_file(Run& run, TempNames& names, const search::Searcher& searcher,
                  const search::AlignedBuffer& read_buffer, FileInProcess& file,
                  const search::ScanRange& range, const std::function<void()>& between_reads) {
  file.expect(Stage::found);
  WorkFileCopy copy(run, names, file, between_reads);
  const search::ScanResult scanned =
      search::scan_file(run.platform, file.input.fd, searcher, read_buffer, copy, range);
  if (!scanned.ok) return Failure::of(rows::kReading, scanned.error);
  if (scanned.sink_failed) return copy.failure();
  // The end of the copy is a safe point, as a read that met the end is.
  if (key_pressed(run)) return Failure::key();
  // Ended before the size it had at its open: it was cut short meanwhile,
  // and a copy of it is not complete.
  if (scanned.cut_short && file.work_file_exists) return Failure::of(rows::kChanged, 0);
  // A file that ends in a hole: the work file gets its size, a write of
  // the copy's unheld bytes (the hole's zeros) as far as its rows go.
  if (file.work_file_exists && !file.work.end_hole()) return Failure::of(rows::kWriteUnheld, errno);
  return Failure{};
}

}  // namespace zt::engine
