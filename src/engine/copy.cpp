#include "engine/copy.h"

#include <cerrno>

#include "engine/work_file.h"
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

}  // namespace

Failure copy_file(Run& run, TempNames& names, const search::Searcher& searcher,
                  const search::AlignedBuffer& read_buffer, FileInProcess& file,
                  const search::ScanRange& range, const std::function<void()>& between_reads) {
  file.expect(Stage::found);
  WorkFileCopy copy(run, names, file, between_reads);
  const search::ScanResult scanned =
      search::scan_file(run.platform, file.input.fd, searcher, read_buffer, copy, range);
  if (!scanned.ok) return Failure::of(rows::kReading, scanned.error);
  if (scanned.sink_failed) return copy.failure();
  // Ended before the size it had at its open: it was cut short meanwhile,
  // and a copy of it is not complete.
  if (scanned.cut_short && file.work_file_exists) return Failure::of(rows::kChanged, 0);
  return Failure{};
}

}  // namespace zt::engine
