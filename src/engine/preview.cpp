#include "engine/preview.h"

#include <cerrno>
#include <memory>

#include "engine/read_ahead.h"
#include "engine/scan.h"
#include "engine/wildcard.h"
#include "report/errors.h"
#include "report/messages.h"

namespace zt::engine {

namespace {

// Closes the file on every way out; nothing was written, so a failed close
// loses nothing.
class ReadOnly {
 public:
  ReadOnly(platform::Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  ~ReadOnly() {
    if (fd_ >= 0) (void)platform_.close(fd_);
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

 private:
  platform::Platform& platform_;
  int fd_;
};

const char* noun(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// A pattern as zt plans it: its parts as typed, its directory, the names
// its last component finds there (not yet looked at).
struct Preview::Planned {
  PatternParts parts;
  std::string shown;
  platform::FileInfo directory;
  std::vector<std::string> names;
};

// The looks at the run's candidates, in order: each one at its turn, or
// taken from the workers that read ahead. Either way zt's own look: the
// same calls, and a scan that stops at the first occurrence.
class Preview::Probes {
 public:
  Probes(platform::Platform& platform, const DiffTools& tools, size_t block_size,
         std::vector<Candidate> candidates, unsigned workers)
      : platform_(platform), tools_(tools), block_size_(block_size) {
    if (workers > 1)
      ahead_ = std::make_unique<ReadAhead>(platform, tools.searcher, block_size,
                                           std::move(candidates), workers, size_t{16} * workers);
    else
      candidates_ = std::move(candidates);
  }

  Probe next() {
    const size_t i = next_++;
    if (ahead_) return ahead_->take(i);
    Probe probe = open_candidate(platform_, candidates_[i], block_size_);
    if (probe.kind == Probe::Kind::found)
      scan_candidate(platform_, &probe, tools_.searcher, tools_.whole);
    return probe;
  }

 private:
  platform::Platform& platform_;
  const DiffTools& tools_;
  const size_t block_size_;
  std::vector<Candidate> candidates_;  // when each is looked at its turn
  std::unique_ptr<ReadAhead> ahead_;
  size_t next_ = 0;
};

Preview::Preview(platform::Platform& platform, report::Console& out, report::Console& err,
                 std::string_view old_bytes, std::string_view new_bytes, size_t block_size,
                 unsigned workers)
    : platform_(platform),
      out_(out),
      err_(err),
      block_size_(block_size),
      workers_(workers),
      tools_(old_bytes, new_bytes, block_size) {}

void Preview::run(const std::vector<std::string>& patterns) {
  std::vector<Candidate> candidates;
  const std::vector<Planned> planned = plan(patterns, &candidates);
  Probes probes(platform_, tools_, block_size_, std::move(candidates), workers_);
  for (const Planned& p : planned) {
    pattern(p, probes);
    if (out_.write_error() != 0) return;  // nobody reads the diff any more
  }
}

// Every pattern's candidates before the first file, as zt lists them: the
// directory as typed, the pattern shown upper-cased.
std::vector<Preview::Planned> Preview::plan(const std::vector<std::string>& patterns,
                                            std::vector<Candidate>* candidates) {
  std::vector<Planned> planned;
  planned.reserve(patterns.size());
  for (const std::string& typed : patterns) {
    Planned p{split_pattern(typed), upper_ascii(typed), {}, {}};
    std::vector<platform::EntryKind> kinds;
    directories_.find(platform_, p.parts.directory, p.parts.name, &p.names, &kinds);
    const char* dir = p.parts.directory.empty() ? "." : p.parts.directory.c_str();
    if (!p.names.empty() && platform_.stat(dir, &p.directory) != 0) p.directory = {};
    for (size_t n = 0; n < p.names.size(); ++n)
      candidates->push_back({p.parts.directory + p.names[n], kinds[n]});
    planned.push_back(std::move(p));
  }
  return planned;
}

void Preview::pattern(const Planned& p, Probes& probes) {
  Tally tally;
  for (const auto& name : p.names) {
    const Probe probe = probes.next();
    // Past a failed write of the diff only the looks are closed.
    if (out_.write_error() != 0) {
      ReadOnly closed(platform_, probe.fd);
      continue;
    }
    file(p.parts.directory + name, Entry{p.directory.dev, p.directory.ino, name}, probe, tally);
  }
  if (!tally.found) {
    out_.print(report::msg::kPreviewNoMatch, {p.shown});
    return;
  }
  print_tally(p.shown, tally);
}

void Preview::file(const std::string& path, const Entry& entry, const Probe& probe, Tally& tally) {
  using K = Probe::Kind;
  ReadOnly closed_after(platform_, probe.fd);
  if (probe.kind == K::missing || probe.kind == K::not_a_file) return;
  tally.found = true;
  if (shown_.count(entry) != 0) {
    ++tally.shown_before;
    return;
  }
  switch (probe.kind) {
    case K::open_failed:
      // An open file is one zt may not write: zt stops there, before reading it.
      return diagnose(
          probe.fd >= 0 ? report::msg::kPreviewNotWritable : report::msg::kPreviewCannotOpen, path,
          probe.error);
    case K::bind_failed: return diagnose(report::msg::kPreviewCannotOpen, path, probe.error);
    case K::read_failed: return diagnose(report::msg::kPreviewCannotRead, path, probe.error);
    case K::found: return changed_file(path, entry, probe.fd, tally);
    case K::missing:
    case K::not_a_file:
    case K::not_regular:  // replaced by something else since it was listed
    case K::unchanged: return;
  }
}

// A file with an occurrence: read again for its diff.
void Preview::changed_file(const std::string& path, const Entry& entry, int fd, Tally& tally) {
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
