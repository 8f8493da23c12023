// The copy of the file in process into its work file, every occurrence of
// the search string replaced (or left out when deleting).
//
// The file is read in page-aligned blocks and each block is searched as a
// whole. The bytes at a block's end that may begin an occurrence (the held
// bytes) are kept in front of the next block, so that an occurrence across a
// boundary is found. What is written is classed as the original byte loop
// classed it, so that a failed write names its operation:
//   - bulk copy of bytes outside any partial match ("regular 'putc'");
//   - held bytes of a partial match that failed, or a replacement
//     ("'put_a_string' routine");
//   - the byte right after held bytes ("'putc' after 'hold string'");
//   - held bytes at the end of the input ("'putc' ... \"ungotten\"").
#include <cerrno>
#include <cstring>

#include "engine/file_process.h"
#include "report/failure.h"
#include "report/interrupt.h"
#include "report/messages.h"

namespace zt::engine {

namespace {

using report::msg::kErrPutAString;
using report::msg::kErrPutcAfterHold;
using report::msg::kErrRegularPutc;
using report::msg::kErrUngotten;

enum class WriteKind { bulk, held, after_held, replacement, held_at_end };

[[noreturn]] void fail_write(RunState& run, WriteKind kind, int errnum) {
  report::set_last_error(run, errnum);
  switch (kind) {
    case WriteKind::held:
    case WriteKind::replacement:
      report::error_line(run, kErrPutAString);
      report::close_files(run);
      report::delete_work_file(run);
      report::report_disk_full(run);
      report::report_file_unchanged(run);
      break;
    case WriteKind::after_held:
      report::error_line(run, kErrPutcAfterHold);
      report::close_files(run);
      report::delete_work_file(run);
      report::report_disk_full(run);
      break;
    case WriteKind::bulk:
      report::error_line(run, kErrRegularPutc);
      report::close_files(run);
      report::delete_work_file(run);
      report::report_file_unchanged(run);
      report::report_disk_full(run);
      break;
    case WriteKind::held_at_end:
      report::error_line(run, kErrUngotten);
      report::close_files(run);
      report::delete_work_file(run);
      report::report_disk_full(run);
      break;
  }
  report::print_summary(run);
  report::end_run(run, 1);
}

void print_header(RunState& run) {
  const std::string& old_arg = run.saved_argv[1];
  if (run.delete_mode)
    run.console.print(report::msg::kHeaderDeleting, {old_arg, run.input_path});
  else
    run.console.print(report::msg::kHeaderReplacing, {old_arg, run.saved_argv[2], run.input_path});
}

// The matcher's state over one file.
class Copier {
 public:
  Copier(RunState& run, FileJob& job)
      : run_(run),
        job_(job),
        len_(job.searcher.length()),
        base_(job.read_buffer.data() + kCarryRoom),
        block_(job.read_buffer.size() - kCarryRoom) {}

  void run() {
    size_t carry = 0;    // held bytes, just in front of base_
    off_t consumed = 0;  // file bytes read so far
    for (;;) {
      ssize_t n = read_block();
      report::check_interrupt(run_);
      if (n == 0) {
        // End of the input: the held bytes were no occurrence after all.
        if (carry > 0 && run_.work_stream.is_open())
          write(WriteKind::held_at_end, base_ - carry, carry);
        return;
      }
      uint8_t* data = base_ - carry;
      size_t size = carry + static_cast<size_t>(n);
      data_offset_ = consumed - static_cast<off_t>(carry);
      consumed += n;
      held_ = carry;
      carry = scan(data, size);
      std::memmove(base_ - carry, data + size - carry, carry);
    }
  }

 private:
  ssize_t read_block() {
    for (;;) {
      ssize_t n = run_.platform.read(run_.input_stream.fd, base_, block_);
      if (n >= 0) return n;
      if (errno == EINTR) {
        report::check_interrupt(run_);
        continue;
      }
      fail_read(run_, errno);
    }
  }

  // Searches one block (held bytes first); writes what is settled and
  // returns how many bytes at its end are held for the next.
  size_t scan(const uint8_t* data, size_t size) {
    const Searcher& s = job_.searcher;
    size_t pos = 0;
    if (len_ > 0) {
      for (;;) {
        size_t m = pos + s.find(data + pos, size - pos);
        if (m >= size) break;
        on_match(data, pos, m);
        pos = m + len_;
        if (len_ == 1 && pos < size && data[pos] == data[m]) {
          // A one-byte string that fills the bytes after it: the whole run
          // of occurrences at once.
          size_t run = s.run_length(data + pos, size - pos);
          on_run(run);
          pos += run;
        }
      }
    }
    size_t tail_from = pos;
    if (len_ > 1 && size - pos > len_ - 1) tail_from = size - (len_ - 1);
    size_t hold = len_ > 1 ? s.partial_suffix(data + tail_from, size - tail_from) : 0;
    if (run_.work_stream.is_open()) settle(data, pos, size - hold);
    return hold;
  }

  void on_match(const uint8_t* data, size_t pos, size_t m) {
    if (!run_.work_stream.is_open()) {
      // The first occurrence: only now is there a work file, and the bytes
      // of the blocks before this one go into it first.
      open_work_file(run_, job_, data_offset_);
    }
    settle(data, pos, m);
    if (!run_.delete_mode && run_.new_len > 0)
      write(WriteKind::replacement, run_.new_string.data(), static_cast<size_t>(run_.new_len));
    if (++run_.match_count == 1) print_header(run_);
  }

  // `run` more occurrences right after one that on_match has handled.
  void on_run(size_t run) {
    if (!run_.delete_mode && run_.new_len > 0) {
      if (!run_.work_stream.append_repeated(run_.new_string.data(),
                                            static_cast<size_t>(run_.new_len), run))
        fail_write(run_, WriteKind::replacement, errno);
    }
    run_.match_count += run;
  }

  // Writes data[from, to), bytes that are no part of an occurrence.
  void settle(const uint8_t* data, size_t from, size_t to) {
    if (from < held_) {
      size_t end = to < held_ ? to : held_;
      write(WriteKind::held, data + from, end - from);
      from = end;
      if (from < to) {
        write(WriteKind::after_held, data + from, 1);
        ++from;
      }
    }
    held_ = 0;
    if (from < to) write(WriteKind::bulk, data + from, to - from);
  }

  void write(WriteKind kind, const uint8_t* bytes, size_t n) {
    bool ok = n == 1 ? run_.work_stream.append_byte(*bytes) : run_.work_stream.append(bytes, n);
    if (!ok) fail_write(run_, kind, errno);
  }

  RunState& run_;
  FileJob& job_;
  const size_t len_;
  uint8_t* const base_;
  const size_t block_;
  off_t data_offset_ = 0;  // file offset of the block's first byte (held bytes included)
  size_t held_ = 0;        // held bytes at the start of the block not yet settled
};

}  // namespace

void fail_read(RunState& run, int errnum) {
  report::set_last_error(run, errnum);
  report::error_line(run, report::msg::kErrReading, {run.input_path});
  run.work_stream.discard();  // the work file is deleted next
  report::close_files(run);
  report::delete_work_file(run);
  report::report_file_unchanged(run);
  report::print_summary(run);
  report::end_run(run, 1);
}

void copy_with_replacements(RunState& run, FileJob& job) {
  Copier copier(run, job);
  copier.run();
}

}  // namespace zt::engine
