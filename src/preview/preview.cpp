#include "preview/preview.h"

#include <cerrno>
#include <memory>

#include "ahead/probe.h"
#include "ahead/readers.h"
#include "commit/work_file.h"
#include "report/errors.h"
#include "report/messages.h"
#include "run/crew.h"
#include "run/endings.h"
#include "run/failure_rows.h"
#include "run/limits.h"
#include "run/wake.h"
#include "search/wildcard.h"
#include "walk/directories.h"
#include "walk/source.h"

namespace zt::engine {

namespace {

using report::Arg;

const char* noun(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

Preview::Preview(platform::Platform& platform, report::Console& out, report::Console& err,
                 std::string_view old_bytes, std::string_view new_bytes, size_t block_size,
                 unsigned workers)
    : platform_(platform),
      out_(out),
      err_(err),
      block_size_(block_size),
      workers_(workers),
      tools_(old_bytes, new_bytes, block_size) {
  std::string term;
  tools_.colour = out_.at_terminal() && platform_.environment("TERM", &term) && term != "dumb";
}

void Preview::run(const std::vector<std::string>& patterns) {
  const Limits limits = plan_for(platform_, workers_, block_size_);
  const platform::StandardStreams own_output = platform_.standard_streams();
  Crew crew(platform_);
  Wake wake;
  Directories directories(platform_, nullptr);
  Source source(platform_, directories, patterns, own_output, true, limits.listed_ahead);
  Readers readers(platform_, crew, wake, source, tools_.searcher, own_output, block_size_,
                  limits.readers, limits.window);
  Tally tally;
  std::string shown;
  for (;;) {
    Item item;
    Probe probe;
    if (readers.take(&item, &probe, [] {}) != Readers::Took::item) break;
    switch (item.kind) {
      case Item::Kind::pattern_start:
        tally = Tally{};
        shown = search::upper_ascii(patterns[item.pattern]);
        break;
      case Item::Kind::directory_error:
        tally.unreadable = true;
        diagnose(report::msg::kPreviewCannotReadDirectory, item.shown, item.error);
        break;
      case Item::Kind::file:
        // Past a failed write of the diff only the looks are closed.
        if (out_.write_error() != 0) {
          drop(platform_, &probe);
          break;
        }
        file(item, settle_look(item, probe, readers, own_output), tally);
        break;
      case Item::Kind::pattern_end:
        // The diff so far first, so that the two streams read in order on
        // one screen; no counts of a diff that nobody reads any more.
        out_.flush();
        if (out_.write_error() != 0) return;
        end_pattern(shown, tally);
        break;
    }
    if (stopped_) {
      // zt ends its run here, after the count of the pattern so far.
      if (out_.write_error() == 0) end_pattern(shown, tally);
      break;
    }
  }
  if (out_.write_error() == 0) print_total();
}

void Preview::print_total() {
  err_.print(
      report::msg::kPreviewTotal,
      {Arg::count(total_.files), noun(total_.files, "file", "files"),
       Arg::count(total_.occurrences), noun(total_.occurrences, "occurrence", "occurrences")});
}

Probe Preview::settle_look(const Item& item, Probe probe, Readers& readers,
                           const platform::StandardStreams& own_output) {
  if (probe.kind != Probe::Kind::not_probed &&
      !(is_resource_error(probe.error) && !readers.serial()))
    return probe;
  // Not looked at ahead, or a look that met what the looks ahead of it
  // held: looked at now, with nothing ahead.
  if (probe.kind != Probe::Kind::not_probed) {
    drop(platform_, &probe);
    readers.go_serial();
  }
  probe = open_candidate(platform_, item, block_size_, own_output);
  if (probe.kind == Probe::Kind::found) {
    static const std::atomic<bool> kNever{false};
    scan_candidate(platform_, &probe, tools_.searcher, tools_.whole, kNever, nullptr);
  }
  return probe;
}

void Preview::file(const Item& item, Probe probe, Tally& tally) {
  using K = Probe::Kind;
  const std::string path = item.dir->path() + item.entry.name;
  const Entry entry{item.dir->info().dev, item.dir->info().ino, item.entry.name};
  if (probe.kind == K::passed_over) return;
  tally.found = true;
  if (shown_.count(entry) != 0) {
    drop(platform_, &probe);
    ++tally.shown_before;
    return;
  }
  // Where zt would end its run at this file: by the row zt ends it with.
  switch (probe.kind) {
    case K::open_failed:
      drop(platform_, &probe);
      return stop(item, Failure::of(rows::kOpenInput, probe.error));
    case K::bind_failed:
      drop(platform_, &probe);
      return stop(item, Failure::of(rows::kBindInput, probe.error));
    case K::read_failed:
      drop(platform_, &probe);
      return stop(item, Failure::of(rows::kReading, probe.error));
    case K::found: {
      // What zt meets next, before it changes anything: its work file is
      // made in the file's directory, and the swap renames in it.
      Failure f;
      if (platform_.check_creatable(item.dir->fd()) != 0)
        f = Failure::of(rows::kOpenWork, errno);
      else if (sticky_forbids(platform_, item.dir->info(), probe.info))
        f = Failure::of(rows::kRenameToBackup, EPERM);
      if (f) {
        drop(platform_, &probe);
        return stop(item, f);
      }
      changed_file(path, entry, probe.fd, tally);
      drop(platform_, &probe);
      return;
    }
    case K::not_regular:  // replaced by something else since it was listed
      drop(platform_, &probe);
      return;
    case K::passed_over:
    case K::not_probed:
    case K::unchanged: return;
  }
}

// A file with an occurrence: read again for its diff.
void Preview::changed_file(const std::string& path, const Entry& entry, int fd, Tally& tally) {
  const DiffResult shown = show(fd, path);
  if (shown.stopped) {
    if (shown.error == 0) return diagnose(report::msg::kPreviewChanged, path, 0);
    return diagnose(report::msg::kPreviewCannotRead, path, shown.error);
  }
  tally.occurrences += shown.occurrences;
  ++tally.files;
  changed_ = true;
  shown_.insert(entry);
}

// The file's diff, or its one line when it is binary; its occurrences.
DiffResult Preview::show(int fd, const std::string& path) {
  DiffResult binary = starts_binary(platform_, fd, tools_);
  if (binary.stopped) return binary;
  if (!binary.binary) return print_file_diff(platform_, fd, tools_, out_, path);
  DiffResult counted = count_occurrences(platform_, fd, tools_);
  if (counted.stopped) return counted;
  // Named as the diff names files, so that no name of a binary file can
  // print a line of a diff.
  out_.print(report::msg::kPreviewBinary,
             {report::diff_path("", path), Arg::count(counted.occurrences),
              noun(counted.occurrences, "occurrence", "occurrences")});
  return counted;
}

// The count of a pattern that found files, or the line of one that found
// none, as zt says so.
void Preview::end_pattern(const std::string& shown, const Tally& tally) {
  total_.files += tally.files;
  total_.occurrences += tally.occurrences;
  if (!tally.found) {
    if (!tally.unreadable) err_.print(report::msg::kPreviewNoMatch, {Arg::name(shown)});
    return;
  }
  std::string line = report::format(
      report::msg::kPreviewPattern,
      {Arg::name(shown), Arg::count(tally.files), noun(tally.files, "file", "files"),
       Arg::count(tally.occurrences), noun(tally.occurrences, "occurrence", "occurrences")},
      err_.at_terminal());
  if (tally.shown_before > 0)
    line +=
        report::format(report::msg::kPreviewShownBefore,
                       {Arg::count(tally.shown_before), noun(tally.shown_before, "file", "files")});
  line += '\n';
  err_.print_bytes(line);
}

void Preview::diagnose(std::string_view text, const std::string& path, int error) {
  failed_ = true;
  // The diff so far first, so that the two streams read in order on one screen.
  out_.flush();
  err_.print(text, {Arg::name(path), report::error_text(report::error_number(error))});
}

void Preview::stop(const Item& item, const Failure& failure) {
  failed_ = true;
  stopped_ = true;
  out_.flush();
  const std::string path = item.dir->path() + item.entry.name;
  // A work or backup file's name holds zt's process id, which only zt's run
  // knows.
  const bool other_file = failure.row->names == Names::work || failure.row->names == Names::backup;
  const std::string named =
      other_file ? item.dir->path() + std::string(report::msg::kPreviewWorkName) : path;
  err_.print(failure.row->line,
             {report::error_text(report::error_number(failure.error)), Arg::name(named)});
  err_.print(report::msg::kPreviewStop, {Arg::name(path)});
}

}  // namespace zt::engine
