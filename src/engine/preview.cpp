#include "engine/preview.h"

#include <cerrno>

#include "engine/scan.h"
#include "engine/wildcard.h"
#include "report/errors.h"
#include "report/messages.h"

namespace zt::engine {

namespace {

// Stops zt's own scan at the first occurrence: the pass that decides,
// exactly as fast as zt's, whether a file would change at all.
class FirstOccurrence final : public MatchSink {
 public:
  bool first_match(off_t) override { return false; }
  void bytes(const uint8_t*, size_t, Piece) override {}
  void match() override {}
  void match_run(size_t) override {}
  void after_read() override {}
};

// Closes the file on every way out; nothing was written, so a failed close
// loses nothing.
class ReadOnly {
 public:
  ReadOnly(platform::Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  ~ReadOnly() { (void)platform_.close(fd_); }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

 private:
  platform::Platform& platform_;
  int fd_;
};

const char* noun(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

Preview::Preview(platform::Platform& platform, report::Console& out, report::Console& err,
                 std::string_view old_bytes, std::string_view new_bytes, size_t block_size)
    : platform_(platform), out_(out), err_(err), tools_(old_bytes, new_bytes, block_size) {}

void Preview::pattern(const std::string& typed) {
  // As zt: the directory as typed, the pattern shown upper-cased.
  PatternParts parts = split_pattern(typed);
  const std::string shown = upper_ascii(typed);
  list_ordinary_files(platform_, directories_, parts.directory, parts.name, &files_, [] {});
  if (files_.empty()) {
    out_.print(report::msg::kPreviewNoMatch, {shown});
    return;
  }
  platform::FileInfo dir;
  if (platform_.stat(parts.directory.empty() ? "." : parts.directory.c_str(), &dir) != 0)
    dir = platform::FileInfo{};
  Tally tally;
  for (const auto& name : files_) {
    file(parts.directory, name, Entry{dir.dev, dir.ino, name}, tally);
    if (out_.write_error() != 0) return;  // nobody reads the diff any more
  }
  print_tally(shown, tally);
}

void Preview::file(const std::string& directory, const std::string& name, const Entry& entry,
                   Tally& tally) {
  if (shown_.count(entry) != 0) {
    ++tally.shown_before;
    return;
  }
  const std::string path = directory + name;
  const int fd = platform_.open_read(path.c_str());
  if (fd < 0) return diagnose(report::msg::kPreviewCannotOpen, path, errno);
  ReadOnly closed_after(platform_, fd);
  // zt stops at a file it may not write, before it reads it.
  if (platform_.check_writable(path.c_str()) != 0)
    return diagnose(report::msg::kPreviewNotWritable, path, errno);
  platform::FileInfo info;
  if (platform_.fstat(fd, &info) != 0)
    return diagnose(report::msg::kPreviewCannotOpen, path, errno);
  if (!info.is_regular()) return;  // replaced by something else since it was listed
  platform_.advise_sequential(fd);
  FirstOccurrence first;
  ScanResult scanned = scan_file(platform_, fd, tools_.searcher, tools_.whole, first);
  if (!scanned.ok) return diagnose(report::msg::kPreviewCannotRead, path, scanned.error);
  if (!scanned.stopped) return;  // nothing to change: read once, like zt
  try {
    tally.occurrences += show(fd, path);
  } catch (const DiffStopped& stopped) {
    if (stopped.error == 0) return diagnose(report::msg::kPreviewChanged, path, 0);
    return diagnose(report::msg::kPreviewCannotRead, path, stopped.error);
  }
  ++tally.files;
  changed_ = true;
  shown_.insert(entry);
}

// The file's diff, or its one line when it is binary; its occurrences.
uint64_t Preview::show(int fd, const std::string& path) {
  if (!starts_binary(platform_, fd, tools_))
    return print_file_diff(platform_, fd, tools_, out_, path);
  const uint64_t n = count_occurrences(platform_, fd, tools_);
  out_.print(report::msg::kPreviewBinary,
             {path, report::Arg::count(n), noun(n, "occurrence", "occurrences")});
  return n;
}

void Preview::print_tally(const std::string& shown, const Tally& tally) {
  out_.print(report::msg::kPreviewPattern,
             {shown, report::Arg::count(tally.files), noun(tally.files, "file", "files"),
              report::Arg::count(tally.occurrences),
              noun(tally.occurrences, "occurrence", "occurrences")});
  if (tally.shown_before > 0)
    out_.print(report::msg::kPreviewShownBefore,
               {report::Arg::count(tally.shown_before), noun(tally.shown_before, "file", "files")});
  out_.print_bytes("\n");
}

void Preview::diagnose(std::string_view text, const std::string& path, int error) {
  failed_ = true;
  // The diff so far first, so that the two streams read in order on one screen.
  out_.flush();
  err_.print(text, {path, report::error_text(report::error_number(error))});
}

}  // namespace zt::engine
