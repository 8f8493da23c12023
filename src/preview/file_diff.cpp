#include "preview/file_diff.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "report/messages.h"

namespace zt::engine {

namespace {

constexpr size_t kContext = 3;                     // lines of context around a change
constexpr size_t kBinaryProbe = 8000;              // bytes git looks at for a zero byte
constexpr size_t kNestedBlock = size_t{64} << 10;  // the block of the nested passes

size_t nested_block(size_t block_size) { return std::min(kNestedBlock, block_size); }

// One line of the old file, ended by the tracker.
struct Line {
  off_t start = 0;
  off_t end = 0;
  uint64_t number = 0;      // from 1 at the start of the scan
  uint64_t new_before = 0;  // line ends of the new bytes before it (exact after an untouched line)
  bool touched = false;
};

// Takes each line as it ends; false stops the pass (the reason is kept
// where the listener says).
class LineListener {
 public:
  virtual ~LineListener() = default;
  virtual bool line(const Line& l) = 0;
};

using Next = search::MatchSink::Next;

// Follows the lines of a scan that hands over every byte: where each ends,
// whether it is touched, and where the new bytes stand.
class LineTracker final : public search::MatchSink {
 public:
  LineTracker(const DiffContext& tools, LineListener& listener, off_t from)
      : tools_(tools), listener_(listener), offset_(from), line_start_(from) {}

  Next first_match(off_t) override { return Next::go_on; }
  Next bytes(const uint8_t* data, size_t n, Piece) override;
  Next match() override;
  Next match_run(size_t n) override;
  Next after_read() override { return Next::go_on; }

  // The end of the input: a last line without a line end is ended too.
  bool finish() { return offset_ <= line_start_ || end_line(offset_); }

  off_t offset() const { return offset_; }
  uint64_t occurrences() const { return occurrences_; }
  // The new bytes' lines so far, a last one without line end included.
  uint64_t new_lines() const { return new_line_ends_ + (new_at_line_start_ ? 0 : 1); }

 private:
  bool end_line(off_t end) {
    const bool go_on = listener_.line(Line{line_start_, end, number_, new_before_, touched_});
    line_start_ = end;
    ++number_;
    new_before_ = new_line_ends_;
    touched_ = false;
    return go_on;
  }

  const DiffContext& tools_;
  LineListener& listener_;
  off_t offset_;
  off_t line_start_;
  uint64_t number_ = 1;
  uint64_t new_line_ends_ = 0;
  uint64_t new_before_ = 0;
  uint64_t occurrences_ = 0;
  bool touched_ = false;
  bool new_at_line_start_ = true;  // the new bytes so far end a line (or are none)
};

Next LineTracker::bytes(const uint8_t* data, size_t n, Piece) {
  const uint8_t* p = data;
  const uint8_t* const end = data + n;
  while (p < end) {
    const auto* nl =
        static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) {
      offset_ += end - p;
      new_at_line_start_ = false;
      return Next::go_on;
    }
    offset_ += nl + 1 - p;
    ++new_line_ends_;
    new_at_line_start_ = true;
    if (!end_line(offset_)) return Next::fail;
    p = nl + 1;
  }
  return Next::go_on;
}

Next LineTracker::match() {
  ++occurrences_;
  const off_t at = offset_;
  touched_ = true;
  new_line_ends_ += tools_.new_line_ends;
  if (!tools_.new_bytes.empty()) new_at_line_start_ = tools_.new_bytes.back() == '\n';
  for (size_t k : tools_.old_line_ends) {
    if (!end_line(at + static_cast<off_t>(k) + 1)) return Next::fail;
    // The occurrence goes on into the next line; or it ends with this line's
    // end, and new bytes that end no line join the next line to this one.
    touched_ = k + 1 < tools_.old_bytes.size() || !new_at_line_start_;
  }
  offset_ = at + static_cast<off_t>(tools_.old_bytes.size());
  return Next::go_on;
}

Next LineTracker::match_run(size_t n) {
  if (!tools_.old_line_ends.empty()) {
    for (size_t i = 0; i < n; ++i)
      if (match() != Next::go_on) return Next::fail;
    return Next::go_on;
  }
  // A one-byte string that is no line end: the run stays in the line, and
  // the new bytes end as after the occurrence before it.
  occurrences_ += n;
  offset_ += static_cast<off_t>(n * tools_.old_bytes.size());
  new_line_ends_ += n * tools_.new_line_ends;
  touched_ = true;
  return Next::go_on;
}

// git's default colours of a diff at a terminal, each ended by kReset.
constexpr std::string_view kMeta = "\x1b[1m";   // the name lines
constexpr std::string_view kFrag = "\x1b[36m";  // a hunk's header
constexpr std::string_view kOld = "\x1b[31m";
constexpr std::string_view kNew = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[m";

// Writes bytes with `mark` in front of each line, and counts the lines. In
// colour as git writes them: a line's colour ends before its line end and
// before a carriage return that ends it; a new line's mark is coloured on its
// own, and its text, where it has any, after it.
class MarkedLines {
 public:
  MarkedLines(report::Console& out, char mark, bool colour)
      : out_(out), mark_(mark), colour_(colour) {}

  void write(const uint8_t* data, size_t n) {
    const uint8_t* p = data;
    const uint8_t* const end = data + n;
    while (p < end) {
      if (at_start_) {
        start_line();
        ++lines_;
        at_start_ = false;
      }
      const auto* nl =
          static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      text(p, static_cast<size_t>((nl != nullptr ? nl : end) - p));
      if (nl == nullptr) return;
      end_line();
      at_start_ = true;
      p = nl + 1;
    }
  }

  // A last line without line end gets one, and the note that it had none.
  void finish() {
    if (at_start_) return;
    end_line();
    out_.print_bytes(report::msg::kPreviewNoNewline);
    if (colour_) out_.print_bytes(kReset);
    out_.print_bytes("\n");
    at_start_ = true;
  }

  uint64_t lines() const { return lines_; }

 private:
  void start_line() {
    const std::string_view mark(&mark_, 1);
    if (colour_ && mark_ == '-') out_.print_bytes(kOld);
    if (colour_ && mark_ == '+') out_.print_bytes(kNew);
    out_.print_bytes(mark);
    if (colour_ && mark_ == '+') out_.print_bytes(kReset);
  }

  // Bytes of the line, its line end not among them. A carriage return at
  // the end of a piece is held: it goes after the colour's end if the line
  // ends right after it.
  void text(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (!colour_) return bytes(p, n);
    if (held_return_) {
      held_return_ = false;
      bytes(reinterpret_cast<const uint8_t*>("\r"), 1);
    }
    if (p[n - 1] == '\r') {
      held_return_ = true;
      --n;
    }
    if (n > 0) bytes(p, n);
  }

  void bytes(const uint8_t* p, size_t n) {
    if (colour_ && mark_ == '+' && !coloured_) out_.print_bytes(kNew);
    coloured_ = true;
    out_.print_bytes(std::string_view(reinterpret_cast<const char*>(p), n));
  }

  void end_line() {
    if (colour_ && (mark_ != '+' || coloured_)) out_.print_bytes(kReset);
    if (held_return_) out_.print_bytes("\r");
    held_return_ = false;
    coloured_ = false;
    out_.print_bytes("\n");
  }

  report::Console& out_;
  const char mark_;
  const bool colour_;
  bool at_start_ = true;
  bool held_return_ = false;  // a carriage return not yet written
  bool coloured_ = false;     // text of the line written since its mark
  uint64_t lines_ = 0;
};

// The '+' lines of a run of touched lines: its bytes as zt writes them.
class NewLines final : public search::MatchSink {
 public:
  NewLines(report::Console& out, DiffContext& tools)
      : lines_(out, '+', tools.colour), tools_(tools) {}

  Next first_match(off_t) override { return Next::go_on; }
  Next bytes(const uint8_t* data, size_t n, Piece) override {
    lines_.write(data, n);
    return Next::go_on;
  }
  Next match() override {
    lines_.write(reinterpret_cast<const uint8_t*>(tools_.new_bytes.data()),
                 tools_.new_bytes.size());
    return Next::go_on;
  }
  Next match_run(size_t n) override;
  Next after_read() override { return Next::go_on; }

  MarkedLines& lines() { return lines_; }

 private:
  MarkedLines lines_;
  DiffContext& tools_;
};

Next NewLines::match_run(size_t n) {
  const std::string& r = tools_.new_bytes;
  if (r.empty()) return Next::go_on;
  // The new bytes many times over, a buffer at a time (the copy buffer is
  // idle while a run's new lines are written).
  const size_t per = std::min(n, tools_.copy.size() / r.size());
  uint8_t* scratch = tools_.copy.data();
  for (size_t i = 0; i < per; ++i) std::copy(r.begin(), r.end(), scratch + i * r.size());
  while (n > 0) {
    const size_t k = std::min(per, n);
    lines_.write(scratch, k * r.size());
    n -= k;
  }
  return Next::go_on;
}

// A hunk: the old bytes [from, to), whole lines, and its header's numbers.
struct Hunk {
  off_t from = 0;
  off_t to = 0;
  uint64_t old_start = 0;
  uint64_t old_count = 0;
  uint64_t new_before = 0;  // new lines before the hunk
  uint64_t new_count = 0;
};

// "l,s" as a unified diff writes a range: ",s" left out when s is 1, the
// line before the range when it is empty.
std::string range_text(uint64_t start, uint64_t count) {
  if (count == 1) return std::to_string(start);
  return std::to_string(count == 0 ? start - 1 : start) + "," + std::to_string(count);
}

// Prints each hunk the first pass finds: its header, then its lines from a
// second pass over its range.
class HunkPrinter final : public LineListener {
 public:
  HunkPrinter(platform::FileSystem& fs, int fd, DiffContext& tools, report::Console& out,
              const std::string& path, DiffResult& result)
      : platform_(fs), fd_(fd), tools_(tools), out_(out), path_(path), result_(result) {}

  bool print(const Hunk& h);
  bool line(const Line& l) override;

 private:
  bool stop(int error) {
    result_.stopped = true;
    result_.error = error;
    return false;
  }
  void name_line(std::string_view format, std::string_view prefix) {
    coloured_line(kMeta, report::format(format, {report::diff_path(prefix, path_)}),
                  report::diff_path_ends_with_tab(path_) ? "\t" : "");
  }
  // A whole line of the diff's own, in `colour` at a terminal; `after` goes
  // after the colour's end.
  void coloured_line(std::string_view colour, const std::string& text,
                     std::string_view after = "") {
    std::string line;
    if (tools_.colour) line.append(colour);
    line.append(text);
    if (tools_.colour) line.append(kReset);
    line.append(after);
    line.push_back('\n');
    out_.print_bytes(line);
  }
  bool end_run();
  bool copy_lines(char mark, off_t from, off_t to, uint64_t* lines);
  bool new_lines(off_t from, off_t to, uint64_t* lines);

  platform::FileSystem& platform_;
  const int fd_;
  DiffContext& tools_;
  report::Console& out_;
  const std::string& path_;
  DiffResult& result_;
  bool named_ = false;   // the file's two name lines are out
  off_t run_from_ = -1;  // the run of touched lines in hand, or -1
  off_t run_to_ = 0;
  uint64_t old_lines_ = 0;  // lines printed of the hunk in hand, each side
  uint64_t new_lines_ = 0;
};

bool HunkPrinter::print(const Hunk& h) {
  if (!named_) {
    name_line(report::msg::kPreviewOldName, "a/");
    name_line(report::msg::kPreviewNewName, "b/");
    named_ = true;
  }
  coloured_line(kFrag, "@@ -" + range_text(h.old_start, h.old_count) + " +" +
                           range_text(h.new_before + 1, h.new_count) + " @@");
  old_lines_ = new_lines_ = 0;
  run_from_ = -1;
  LineTracker tracker(tools_, *this, h.from);
  search::ScanRange range;
  range.from = h.from;
  range.to = h.to;
  range.by_offset = true;
  range.every_byte = true;
  search::ScanResult r =
      search::scan_file(platform_, fd_, tools_.searcher, tools_.hunk, tracker, range);
  if (!r.ok) return stop(r.error);
  if (r.sink_failed || !tracker.finish() || !end_run()) return false;
  // Not what the first pass found there: the file changed in between.
  if (tracker.offset() != h.to || old_lines_ != h.old_count || new_lines_ != h.new_count)
    return stop(0);
  return true;
}

bool HunkPrinter::line(const Line& l) {
  if (l.touched) {
    if (run_from_ < 0) run_from_ = l.start;
    run_to_ = l.end;
    return true;
  }
  if (!end_run()) return false;
  uint64_t n = 0;
  if (!copy_lines(' ', l.start, l.end, &n)) return false;
  old_lines_ += n;
  new_lines_ += n;
  return true;
}

// The run of touched lines in hand: its old lines, then its new ones.
bool HunkPrinter::end_run() {
  if (run_from_ < 0) return true;
  uint64_t old_n = 0;
  uint64_t new_n = 0;
  if (!copy_lines('-', run_from_, run_to_, &old_n) || !new_lines(run_from_, run_to_, &new_n))
    return false;
  old_lines_ += old_n;
  new_lines_ += new_n;
  run_from_ = -1;
  return true;
}

bool HunkPrinter::copy_lines(char mark, off_t from, off_t to, uint64_t* count) {
  MarkedLines lines(out_, mark, tools_.colour);
  uint8_t* buffer = tools_.copy.data();
  for (off_t at = from; at < to;) {
    const auto want =
        static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(tools_.copy.size())));
    const ssize_t n = platform_.pread(fd_, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stop(errno);
    if (n == 0) return stop(0);  // shorter than it was
    lines.write(buffer, static_cast<size_t>(n));
    at += n;
  }
  lines.finish();
  *count = lines.lines();
  return true;
}

bool HunkPrinter::new_lines(off_t from, off_t to, uint64_t* count) {
  NewLines sink(out_, tools_);
  search::ScanRange range;
  range.from = from;
  range.to = to;
  range.by_offset = true;
  range.every_byte = true;
  search::ScanResult r =
      search::scan_file(platform_, fd_, tools_.searcher, tools_.changed, sink, range);
  if (!r.ok) return stop(r.error);
  sink.lines().finish();
  *count = sink.lines().lines();
  return true;
}

// Gathers the lines of the first pass into hunks: a hunk opens at a touched
// line with the untouched lines before it as context, and closes after
// 2 x kContext + 1 untouched lines (the first kContext of them its context)
// or at the end of the file.
class HunkFinder final : public LineListener {
 public:
  explicit HunkFinder(HunkPrinter& printer) : printer_(printer) {}

  bool line(const Line& l) override;
  // At the end of the file, whose new bytes have `new_lines` lines.
  bool finish(uint64_t new_lines);

 private:
  struct Lead {
    off_t start;
    uint64_t number;
    uint64_t new_before;
  };
  void open(const Line& l);
  bool close();

  HunkPrinter& printer_;
  std::array<Lead, kContext> leads_{};  // the last untouched lines, a ring
  size_t lead_count_ = 0;               // since the last touched line, at most kContext
  size_t lead_next_ = 0;
  bool open_ = false;
  Hunk hunk_;
  uint64_t end_number_ = 0;  // the hunk's last line so far, and the new lines up to its end
  uint64_t end_new_ = 0;
  size_t quiet_ = 0;  // untouched lines since the hunk's last touched one
};

bool HunkFinder::line(const Line& l) {
  if (l.touched) {
    if (!open_) open(l);
    quiet_ = 0;
    lead_count_ = 0;
    hunk_.to = l.end;
    end_number_ = l.number;
    return true;
  }
  if (open_ && ++quiet_ <= kContext) {
    hunk_.to = l.end;
    end_number_ = l.number;
    end_new_ = l.new_before + 1;
  }
  if (open_ && quiet_ == 2 * kContext + 1 && !close()) return false;
  leads_[lead_next_] = Lead{l.start, l.number, l.new_before};
  lead_next_ = (lead_next_ + 1) % kContext;
  lead_count_ = std::min(lead_count_ + 1, kContext);
  return true;
}

void HunkFinder::open(const Line& l) {
  Lead first{l.start, l.number, l.new_before};
  if (lead_count_ > 0) first = leads_[(lead_next_ + kContext - lead_count_) % kContext];
  hunk_ = Hunk{};
  hunk_.from = first.start;
  hunk_.old_start = first.number;
  hunk_.new_before = first.new_before;
  open_ = true;
}

bool HunkFinder::close() {
  open_ = false;
  hunk_.old_count = end_number_ - hunk_.old_start + 1;
  hunk_.new_count = end_new_ - hunk_.new_before;
  return printer_.print(hunk_);
}

bool HunkFinder::finish(uint64_t new_lines) {
  if (!open_) return true;
  // A hunk that reaches the end of the file holds the new bytes' last line.
  if (quiet_ <= kContext) end_new_ = new_lines;
  return close();
}

search::ScanRange whole_file(bool every_byte) {
  search::ScanRange range;
  range.by_offset = true;  // from its start, wherever an earlier pass left the file
  range.every_byte = every_byte;
  return range;
}

}  // namespace

DiffContext::DiffContext(std::string_view old_string, std::string_view new_string,
                         size_t block_size)
    : old_bytes(old_string),
      new_bytes(new_string),
      searcher(reinterpret_cast<const uint8_t*>(old_bytes.data()), old_bytes.size()),
      whole(search::kHeldRoom + block_size),
      hunk(search::kHeldRoom + nested_block(block_size)),
      changed(search::kHeldRoom + nested_block(block_size)),
      copy(std::max(kBinaryProbe, nested_block(block_size))) {
  for (size_t i = 0; i < old_bytes.size(); ++i)
    if (old_bytes[i] == '\n') old_line_ends.push_back(i);
  new_line_ends = static_cast<uint64_t>(std::count(new_bytes.begin(), new_bytes.end(), '\n'));
}

DiffResult starts_binary(platform::FileSystem& fs, int fd, DiffContext& tools) {
  DiffResult result;
  uint8_t* buffer = tools.copy.data();
  size_t have = 0;
  while (have < kBinaryProbe) {
    const ssize_t n = fs.pread(fd, buffer + have, kBinaryProbe - have, off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.stopped = true;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  result.binary = std::memchr(buffer, 0, have) != nullptr;
  return result;
}

DiffResult print_file_diff(platform::FileSystem& fs, int fd, DiffContext& tools,
                           report::Console& out, const std::string& path) {
  DiffResult result;
  HunkPrinter printer(fs, fd, tools, out, path, result);
  HunkFinder finder(printer);
  LineTracker tracker(tools, finder, 0);
  search::ScanResult r =
      search::scan_file(fs, fd, tools.searcher, tools.whole, tracker, whole_file(true));
  if (!r.ok) {
    result.stopped = true;
    result.error = r.error;
    return result;
  }
  if (result.stopped || !tracker.finish() || !finder.finish(tracker.new_lines())) return result;
  // The pass before found an occurrence that this one does not.
  if (tracker.occurrences() == 0) {
    result.stopped = true;
    result.error = 0;
    return result;
  }
  result.occurrences = tracker.occurrences();
  return result;
}

}  // namespace zt::engine
