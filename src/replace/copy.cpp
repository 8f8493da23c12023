#include "replace/copy.h"

#include <cerrno>

#include "commit/work_file.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace {

using Next = search::MatchSink::Next;
using Piece = search::MatchSink::Piece;

// The failure row of a write, by what it carried: the writes are named as
// the original byte loop named them.
const FailureRow& row_of(Piece piece) {
  switch (piece) {
    case Piece::held: return rows::kPutAString;
    case Piece::after_held: return rows::kPutcAfterHold;
    case Piece::held_at_end: return rows::kUngotten;
    case Piece::plain: break;
  }
  return rows::kRegularPutc;
}

// One byte goes into the buffer without a call.
bool put(WorkStream& work, const uint8_t* data, size_t n) {
  return n == 1 ? work.append_byte(*data) : work.append(data, n);
}

class WorkFileCopy final : public search::MatchSink {
 public:
  WorkFileCopy(Run& run, TempNames& names, FileInProcess& file,
               const std::function<void()>& between_reads)
      : run_(run), names_(names), file_(file), between_reads_(between_reads) {}

  Next first_match(off_t block_offset) override {
    // Only now is there a work file, and the bytes of the blocks before this
    // one go into it first.
    failure_ = create_work_file(run_, names_, file_);
    if (!failure_ && block_offset > 0) failure_ = copy_leading_bytes(run_, file_, block_offset);
    return failure_ ? Next::fail : Next::go_on;
  }
  Next bytes(const uint8_t* data, size_t n, Piece piece) override {
    if (put(file_.work, data, n)) return Next::go_on;
    return failed(Failure::of(row_of(piece), errno));
  }
  Next match() override {
    if (!run_.delete_mode && run_.new_len > 0 &&
        !put(file_.work, run_.new_string.data(), static_cast<size_t>(run_.new_len)))
      return failed(Failure::of(rows::kPutAString, errno));
    // The file's header line, once, after its first replacement: during a
    // long copy it says which file is in process.
    if (++file_.match_count == 1) print_header(run_, file_);
    return Next::go_on;
  }
  Next match_run(size_t n) override {
    if (!run_.delete_mode && run_.new_len > 0 &&
        !file_.work.append_repeated(run_.new_string.data(), static_cast<size_t>(run_.new_len), n))
      return failed(Failure::of(rows::kPutAString, errno));
    file_.match_count += n;
    return Next::go_on;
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
      : work_(work), replacement_(replacement), halt_(halt) {}

  Next first_match(off_t block_offset) override {
    started_ = true;
    return block_offset == 0 ? Next::go_on : decline();
  }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    if (n > work_.space_left()) return decline();
    put(work_, data, n);
    return Next::go_on;
  }
  Next match() override {
    ++matches_;
    if (replacement_.size() > work_.space_left()) return decline();
    if (!replacement_.empty())
      put(work_, reinterpret_cast<const uint8_t*>(replacement_.data()), replacement_.size());
    return Next::go_on;
  }
  Next match_run(size_t n) override {
    matches_ += n;
    if (replacement_.empty()) return Next::go_on;
    if (n > work_.space_left() / replacement_.size()) return decline();
    work_.append_repeated(replacement_.data(), replacement_.size(), n);
    return Next::go_on;
  }
  Next after_read() override { return halt_.load() ? decline() : Next::go_on; }

  bool declined() const { return declined_; }
  bool started() const { return started_; }
  size_t matches() const { return matches_; }

 private:
  Next decline() {
    declined_ = true;
    return Next::stop;
  }

  WorkStream& work_;
  const std::string_view replacement_;
  const std::atomic<bool>& halt_;
  bool declined_ = false;
  bool started_ = false;
  size_t matches_ = 0;
};

}  // namespace

void copy_ahead(platform::FileSystem& fs, const search::Searcher& searcher,
                const search::AlignedBuffer& buffer, std::string_view replacement,
                const std::atomic<bool>& halt, Probe* probe) {
  const search::ScanResult& stop = probe->stop;
  const auto size = static_cast<size_t>(probe->info.size);
  // The file is read into the front of the buffer, up to its size and no
  // further; the copy is gathered behind it.
  const size_t gathered_from = search::kHeldRoom + (size + 63) / 64 * 64;
  // The whole file in the block that the look read, and one that a copy at
  // its turn also reads whole and takes as the end without one more read.
  if (probe->kind != Probe::Kind::found || probe->work_fd < 0 || stop.block_offset != 0 ||
      stop.block_held != 0 || stop.block_size != size ||
      size >= buffer.size() - search::kHeldRoom || gathered_from >= buffer.size())
    return;
  WorkStream work(fs, buffer.data() + gathered_from, buffer.size() - gathered_from);
  work.attach(probe->work_fd);
  AheadCopy copy(work, replacement, halt);
  search::ScanRange range = search::resume_at(stop, probe->info.size);
  range.to = probe->info.size;  // never a read into the copy behind it
  const search::ScanResult scanned =
      search::scan_file(fs, probe->fd, searcher, buffer, copy, range);
  if (copy.declined()) {
    // Nothing was written: the work file is as it was made.
    work.detach();
    return;
  }
  probe->copied = true;
  probe->copy_started = copy.started();
  probe->copy_matches = copy.matches();
  if (!scanned.ok) {
    probe->copy_failure = Failure::of(rows::kReading, scanned.error);
  } else if (copy.started() && scanned.cut_short) {
    // Ended before the size it had at its open: cut short meanwhile.
    probe->copy_failure = Failure::of(rows::kChanged, 0);
  } else if (copy.started() && !work.flush()) {
    probe->copy_failure = Failure::of(rows::kCommitCloseFiles, errno);
  }
  work.detach();
}

Failure take_copy_ahead(Run& run, TempNames& names, FileInProcess& file, const Probe& ahead) {
  file.expect(Stage::found);
  // Before its first occurrence the copy at its turn makes no work file.
  if (ahead.copy_started) {
    if (Failure f = create_work_file(run, names, file)) return f;
    file.match_count = ahead.copy_matches;
  }
  // A failed read comes before the end of the copy, where the key is
  // looked at as at the end of a copy made now.
  if (ahead.copy_failure.row == &rows::kReading) return ahead.copy_failure;
  if (key_pressed(run)) return Failure::key();
  return ahead.copy_failure;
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
  return Failure{};
}

}  // namespace zt::engine
