/*
 * Prints, pattern by pattern, a diff of the files that hold an occurrence, then a tally for the
 * pattern. The loop in run() takes items in the source's order, with whatever look the readers had
 * ready, and looks at the file itself where there is none. file() sorts the outcome into a diff, a
 * diagnosis or nothing. The tally starts afresh with each pattern, while the set of entries
 * already shown lasts across patterns, so that a file named twice is printed once.
 */
#include "engine/preview.h"

#include <cerrno>
#include <memory>

#include "engine/directories.h"
#include "engine/pipeline.h"
#include "engine/probe.h"
#include "engine/readers.h"
#include "engine/source.h"
#include "engine/wake.h"
#include "report/errors.h"
#include "report/messages.h"
#include "run/crew.h"
#include "run/endings.h"
#include "search/wildcard.h"

namespace zt::engine {

namespace {

using report::Arg;

// Only 1 takes the singular: a count of 0 gives "files".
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
      tools_(old_bytes, new_bytes, block_size) {}

void Preview::run(const std::vector<std::string>& patterns) {
  const Limits limits = plan_limits(platform_.open_files_limit(), workers_,
                                    platform_.address_space_room(), block_size_);
  const platform::StandardStreams own_output = platform_.standard_streams();
  // The order of these locals matters: `readers` comes last and so is destroyed first, joining its
  // threads while the crew, wake, directories and source they use still exist. This also covers
  // the early return below.
  Crew crew(platform_);
  Wake wake;
  Directories directories(platform_, nullptr);
  Source source(platform_, directories, patterns, own_output);
  Readers readers(platform_, crew, wake, source, tools_.searcher, own_output, block_size_,
                  limits.readers, limits.window);
  Tally tally;
  std::string shown;
  for (;;) {
    Item item;
    Probe probe;
    // Both the end of the source and an interrupt while waiting leave the loop; an interrupted
    // pattern gets no tally. There is no work to do during a wait, hence the empty callback.
    if (readers.take(&item, &probe, [] {}) != Readers::Took::item) break;
    switch (item.kind) {
      case Item::Kind::pattern_start:
        tally = Tally{};
        shown = search::upper_ascii(patterns[item.pattern]);
        break;
      case Item::Kind::directory_error:
        // Keeps a pattern from being reported as matching nothing when a directory it needed could
        // not be listed.
        tally.unreadable = true;
        diagnose(report::msg::kPreviewCannotReadDirectory, item.shown, item.error);
        break;
      case Item::Kind::file:
        // Past a failed write of the diff only the looks are closed.
        if (out_.write_error() != 0) {
          drop(platform_, &probe);
          break;
        }
        if (probe.kind == Probe::Kind::not_probed ||
            (is_resource_error(probe.error) && !readers.serial())) {
          // Not looked at ahead, or a look that met what the looks ahead of
          // it held: looked at now, with nothing ahead.
          if (probe.kind != Probe::Kind::not_probed) {
            drop(platform_, &probe);
            // Going serial joins the threads and empties the looks still waiting, so those files
            // arrive here as not_probed. The same resource error met again at this point is final,
            // and file() reports it.
            readers.go_serial();
          }
          probe = open_candidate(platform_, item, block_size_, own_output);
          if (probe.kind == Probe::Kind::found) {
            // Readers pass their stop flag here; a scan on this thread has nobody to stop it.
            static const std::atomic<bool> kNever{false};
            scan_candidate(platform_, &probe, tools_.searcher, tools_.whole, kNever, nullptr);
          }
        }
        file(item, probe, tally);
        break;
      case Item::Kind::pattern_end:
        if (out_.write_error() != 0) return;  // nobody reads the diff any more
        if (tally.found)
          print_tally(shown, tally);
        else if (!tally.unreadable)
          out_.print(report::msg::kPreviewNoMatch, {Arg::name(shown)});
        break;
    }
  }
}

void Preview::file(const Item& item, Probe probe, Tally& tally) {
  using K = Probe::Kind;
  const std::string path = item.dir->path() + item.entry.name;
  // The key is the directory's identity plus the name, not the path: `a/x` and `./a/x` are one
  // entry, while two hard links with different names are two.
  const Entry entry{item.dir->info().dev, item.dir->info().ino, item.entry.name};
  if (probe.kind == K::passed_over) return;
  // Set before the outcome is known: a file that cannot be opened, or has no occurrence, still
  // counts as a match for the pattern.
  tally.found = true;
  if (shown_.count(entry) != 0) {
    drop(platform_, &probe);
    ++tally.shown_before;
    return;
  }
  switch (probe.kind) {
    case K::open_failed: {
      // An open file is one zt may not write: zt stops there, before reading it.
      const bool opened = probe.fd >= 0;
      drop(platform_, &probe);
      return diagnose(opened ? report::msg::kPreviewNotWritable : report::msg::kPreviewCannotOpen,
                      path, probe.error);
    }
    case K::bind_failed:
      drop(platform_, &probe);
      return diagnose(report::msg::kPreviewCannotOpen, path, probe.error);
    case K::read_failed:
      drop(platform_, &probe);
      return diagnose(report::msg::kPreviewCannotRead, path, probe.error);
    case K::found: {
      // changed_file() only borrows the descriptor; it is given up here, whether the diff
      // succeeded or not.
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
  // Only a diff that ran to its end is counted and remembered, so a file that failed here is tried
  // again if a later pattern names it.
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
  // Counted before anything is printed, so a failed read leaves no line for the file.
  DiffResult counted = count_occurrences(platform_, fd, tools_);
  if (counted.stopped) return counted;
  out_.print(report::msg::kPreviewBinary, {Arg::name(path), Arg::count(counted.occurrences),
                                           noun(counted.occurrences, "occurrence", "occurrences")});
  return counted;
}

void Preview::print_tally(const std::string& shown, const Tally& tally) {
  out_.print(report::msg::kPreviewPattern,
             {Arg::name(shown), Arg::count(tally.files), noun(tally.files, "file", "files"),
              Arg::count(tally.occurrences), noun(tally.occurrences, "occurrence", "occurrences")});
  if (tally.shown_before > 0)
    out_.print(report::msg::kPreviewShownBefore,
               {Arg::count(tally.shown_before), noun(tally.shown_before, "file", "files")});
  out_.print_bytes("\n");
}

// Returns to the caller instead of ending the run, so the items after a failure are still
// previewed.
void Preview::diagnose(std::string_view text, const std::string& path, int error) {
  failed_ = true;
  // The diff so far first, so that the two streams read in order on one screen.
  out_.flush();
  err_.print(text, {Arg::name(path), report::error_text(report::error_number(error))});
}

}  // namespace zt::engine
