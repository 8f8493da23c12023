#include "preview/preview.h"

#include <cerrno>
#include <memory>
#include <new>

#include "commit/work_file.h"
#include "preview/binary_patch.h"
#include "report/errors.h"
#include "report/messages.h"
#include "run/endings.h"
#include "run/failure_rows.h"
#include "run/limits.h"
#include "search/wildcard.h"

namespace zt::engine {

namespace {

using report::Arg;

const char* noun(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

Preview::Preview(platform::Platform& platform, report::Console& out, report::Console& err,
                 const Replacement& replacement, size_t block_size, unsigned workers,
                 const WalkSharing& sharing)
    : platform_(platform),
      out_(out),
      err_(err),
      block_size_(block_size),
      workers_(workers),
      sharing_(sharing),
      context_(replacement.old_bytes, replacement.new_bytes, block_size) {
  std::string term;
  context_.colour = out_.at_terminal() && platform_.environment("TERM", &term) && term != "dumb";
}

void Preview::run(const std::vector<std::string>& patterns) {
  patterns_ = &patterns;
  try {
    const Limits limits = plan_for(platform_, workers_, block_size_);
    Pipeline pipeline(platform_, patterns, context_.searcher, nullptr, limits, block_size_,
                      sharing_);
    pipeline_ = &pipeline;
    pipeline.run(*this);
  } catch (const std::bad_alloc&) {
    // Before the first item: the loop never began.
    out_of_memory();
  }
  pipeline_ = nullptr;
  patterns_ = nullptr;
}

void Preview::out_of_memory() {
  // The file whose turn met it names it; else the directory of the pattern.
  quit_ = true;
  failed_ = true;
  try {
    out_.flush();
    if (!refused_file_.empty()) {
      err_.print(report::msg::kPreviewCannotRead,
                 {Arg::name(refused_file_), report::error_text(report::error_number(ENOMEM))});
      return;
    }
    err_.print(report::msg::kPreviewCannotReadDirectory,
               {Arg::name("."), report::error_text(report::error_number(ENOMEM))});
  } catch (const std::bad_alloc&) {
    // No room even for the line: the status says it.
  }
}

void Preview::pattern_start(const Item& item) {
  tally_ = Tally{};
  shown_pattern_ = search::upper_ascii((*patterns_)[item.pattern]);
}

void Preview::directory_error(const Item& item) {
  tally_.unreadable = true;
  diagnose(report::msg::kPreviewCannotReadDirectory, item.shown, item.error);
}

void Preview::file(const Item& item, Look look) {
  // Past a failed write of the diff only the looks are closed.
  if (out_.write_error() != 0) {
    drop(platform_, &look);
    return;
  }
  // Held here while the turn runs: what a refusal in it leaves open is
  // closed on the way out.
  Look at_turn;
  try {
    Look ahead = std::move(look);
    look = Look{};
    at_turn = pipeline_->look_at_turn(item, std::move(ahead), *this);
    file_at_turn(item, at_turn);
  } catch (const std::bad_alloc&) {
    drop(platform_, &at_turn);
    refused_file_ = item.dir->path() + item.entry.name;
    throw;
  }
  // zt ends its run here, after the count of the pattern so far.
  if (stopped_ && out_.write_error() == 0) end_pattern();
}

void Preview::pattern_end(const Item&) {
  // The diff so far first, so that the two streams read in order on one
  // screen; no counts of a diff that nobody reads any more.
  out_.flush();
  if (out_.write_error() != 0) {
    quit_ = true;
    return;
  }
  end_pattern();
}

void Preview::finish() {
  if (out_.write_error() == 0) print_total();
}

Look Preview::look_now(const Item& item) {
  Look look = pipeline_->open_now(item, nullptr);
  if (look.kind == Look::Kind::found) {
    static const std::atomic<bool> kNever{false};
    scan_candidate(platform_, &look, context_.searcher, context_.whole, kNever, nullptr);
  }
  return look;
}

void Preview::print_total() {
  err_.print(
      report::msg::kPreviewTotal,
      {Arg::count(total_.files), noun(total_.files, "file", "files"),
       Arg::count(total_.occurrences), noun(total_.occurrences, "occurrence", "occurrences")});
}

void Preview::file_at_turn(const Item& item, Look& look) {
  using K = Look::Kind;
  const std::string path = item.dir->path() + item.entry.name;
  const Entry entry{item.dir->info().dev, item.dir->info().ino, item.entry.name};
  if (look.kind == K::passed_over) return;
  tally_.found = true;
  if (shown_.count(entry) != 0) {
    drop(platform_, &look);
    ++tally_.shown_before;
    return;
  }
  // Where zt would end its run at this file: by the row zt ends it with.
  switch (look.kind) {
    case K::open_failed:
      drop(platform_, &look);
      return stop(item, Failure::of(rows::kOpenInput, look.error));
    case K::stat_failed:
      drop(platform_, &look);
      return stop(item, Failure::of(rows::kBindInput, look.error));
    case K::read_failed:
      drop(platform_, &look);
      return stop(item, Failure::of(rows::kReading, look.error));
    case K::found: {
      // What zt meets next, before it changes anything: its work file is
      // made in the file's directory, and the swap renames and removes in it.
      Failure f;
      if (platform_.check_creatable(item.dir->fd()) != 0)
        f = Failure::of(rows::kOpenWork, errno);
      else if (sticky_forbids(platform_, item.dir->info(), look.info) ||
               platform_.append_only(item.dir->fd()))
        f = Failure::of(rows::kRenameToBackup, EPERM);
      if (f) {
        drop(platform_, &look);
        return stop(item, f);
      }
      changed_file(path, entry, look.fd, look.info.mode);
      drop(platform_, &look);
      return;
    }
    case K::not_regular:  // replaced by something else since it was listed
      drop(platform_, &look);
      return;
    case K::passed_over:
    case K::not_taken:
    case K::unchanged: return;
  }
}

// A file with an occurrence: read again for its diff.
void Preview::changed_file(const std::string& path, const Entry& entry, int fd, mode_t mode) {
  const DiffResult shown = show(fd, path, mode);
  if (shown.stopped) {
    if (shown.error == 0) return diagnose(report::msg::kPreviewChanged, path, 0);
    return diagnose(report::msg::kPreviewCannotRead, path, shown.error);
  }
  tally_.occurrences += shown.occurrences;
  ++tally_.files;
  changed_ = true;
  shown_.insert(entry);
}

// The file's diff: a unified diff, or git's binary patch for a file that
// git takes for binary; its occurrences.
DiffResult Preview::show(int fd, const std::string& path, mode_t mode) {
  DiffResult binary = starts_binary(platform_, fd, context_);
  if (binary.stopped) return binary;
  if (!binary.binary) return print_file_diff(platform_, fd, context_, out_, path);
  return print_binary_patch(platform_, fd, context_, out_, path, mode);
}

// The count of a pattern that found files, or the line of one that found
// none, as zt says so.
void Preview::end_pattern() {
  const Tally& tally = tally_;
  const std::string& shown = shown_pattern_;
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
