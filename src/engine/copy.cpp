#include "engine/copy.h"

#include <cerrno>

#include "engine/work_file.h"
#include "report/messages.h"
#include "run/endings.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace {

// The failure row of a write, by what it carried: the writes are named as
// the original byte loop named them.
const FailureRow& row_of(MatchSink::Piece piece) {
  switch (piece) {
    case MatchSink::Piece::held: return rows::kPutAString;
    case MatchSink::Piece::after_held: return rows::kPutcAfterHold;
    case MatchSink::Piece::held_at_end: return rows::kUngotten;
    case MatchSink::Piece::plain: break;
  }
  return rows::kRegularPutc;
}

// One byte goes into the buffer without a call.
bool put(WorkStream& work, const uint8_t* data, size_t n) {
  return n == 1 ? work.append_byte(*data) : work.append(data, n);
}

}  // namespace

bool WorkFileCopy::first_match(off_t block_offset) {
  // Only now is there a work file, and the bytes of the blocks before this
  // one go into it first.
  create_work_file(run_, names_, file_);
  if (block_offset > 0) copy_leading_bytes(run_, file_, block_offset);
  return true;
}

void WorkFileCopy::bytes(const uint8_t* data, size_t n, Piece piece) {
  if (!put(file_.work, data, n)) fail(run_, errno, row_of(piece));
}

void WorkFileCopy::match() {
  if (!run_.delete_mode && run_.new_len > 0 &&
      !put(file_.work, run_.new_string.data(), static_cast<size_t>(run_.new_len)))
    fail(run_, errno, rows::kPutAString);
  if (++file_.match_count > 1) return;
  // The file's header line, once, after its first replacement.
  const std::string& old_arg = run_.saved_argv[1];
  if (run_.delete_mode)
    run_.console.print(report::msg::kHeaderDeleting, {old_arg, file_.input_path});
  else
    run_.console.print(report::msg::kHeaderReplacing,
                       {old_arg, run_.saved_argv[2], file_.input_path});
}

void WorkFileCopy::match_run(size_t n) {
  if (!run_.delete_mode && run_.new_len > 0 &&
      !file_.work.append_repeated(run_.new_string.data(), static_cast<size_t>(run_.new_len), n))
    fail(run_, errno, rows::kPutAString);
  file_.match_count += n;
}

void WorkFileCopy::after_read() {
  // During a long copy the files before it that are durable by now are
  // swapped in, so that what they printed shows; files that take a block
  // or two leave them to pile up and be swapped in together, which costs the
  // file system less.
  if (run_.pending != nullptr && ++reads_ % kReadsBetweenLooks == 0) run_.pending->complete_ready();
  check_interrupt(run_);
}

}  // namespace zt::engine
