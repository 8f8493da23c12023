// The run's one pipeline, for zt and zt-preview alike and for every number
// of workers: the source gives the candidates in order, the readers look at
// each ahead (or, with none, the action at its turn), and one loop hands
// every item in order to the action: zt's replace or zt-preview's diff. The
// serial run is this same code with no reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ahead/look.h"
#include "ahead/prefetch.h"
#include "ahead/readers.h"
#include "commit/temp_names.h"
#include "platform/platform.h"
#include "run/crew.h"
#include "run/limits.h"
#include "run/wake.h"
#include "search/searcher.h"
#include "walk/directories.h"
#include "walk/source.h"

namespace zt::engine {

// What the loop hands each item to, at its turn, on the main thread.
class Action {
 public:
  virtual ~Action() = default;
  virtual void pattern_start(const Item& item) = 0;
  virtual void directory_error(const Item& item) = 0;
  // A file with the look taken ahead (`not_taken` where none was).
  virtual void file(const Item& item, Look look) = 0;
  virtual void pattern_end(const Item& item) = 0;
  // The interrupt key came while the loop waited for `item` (its kind is
  // pattern_end where the item was not known yet). The loop ends after it.
  virtual void key_while_waiting(const Item& item) = 0;
  // Whenever the loop waits for a reader, a safe point.
  virtual void meanwhile() {}
  // The loop ends before the next item.
  virtual bool ended() const { return false; }
  // Once the loop has ended.
  virtual void finish() = 0;
  // Memory was refused to a step of the loop that no step of the action
  // took as its own (the source, a reader, the action between files): the
  // loop ends there and this says how.
  virtual void out_of_memory() = 0;

  // For `Pipeline::look_at_turn`:
  // Whether a look taken ahead saw a file that the run has changed since
  // (zt: one named again); it is dropped, then `dropped_stale` makes way
  // for the new look.
  virtual bool look_is_stale(const Look&) const { return false; }
  virtual void dropped_stale() {}
  // Whether what is ahead of the file's turn holds the resource `err`
  // that its look met.
  virtual bool ahead_holds(int err) const = 0;
  // From here on nothing is read ahead.
  virtual void go_serial() = 0;
  // The look at the file's turn, by the main loop itself.
  virtual Look look_now(const Item& item) = 0;
  // A buffer of held room and one block for the loop's own looks at the
  // files of later patterns, where no reader took them.
  virtual const search::AlignedBuffer& look_buffer() const = 0;
};

class Pipeline {
 public:
  // `patterns`: arguments 3 on. `own_names`: the run's generated names,
  // which never become entries (null for a run that makes none).
  // `sharing`: how a walk serves the later patterns of its typed directory.
  Pipeline(platform::Platform& platform, std::vector<std::string> patterns,
           const search::Searcher& searcher, TempNames* own_names, const Limits& limits,
           size_t block_size, const WalkSharing& sharing);

  // Every item in order to `action`, then its finish; where memory is
  // refused on the way, the action's out_of_memory instead.
  void run(Action& action);

  // The look to act on at the file's turn: the one taken ahead, unless the
  // action finds it stale or it met a resource that what was ahead of it
  // held; then it is taken again, with nothing ahead of it.
  Look look_at_turn(const Item& item, Look look, Action& action);

  // Opens the candidate for a look at its turn; `key`: a key pressed before
  // it is known to be a file stops it.
  Look open_now(const Item& item, platform::Host* key);

  Wake& wake() { return wake_; }
  Readers& readers() { return readers_; }
  const Readers& readers() const { return readers_; }
  const platform::StandardStreams& own_output() const { return own_output_; }

 private:
  // An item met by a walk for a later pattern: kept for that pattern's turn
  // where its look found what the turn acts on, or it is the pattern's
  // first file (which the turn announces the pattern by).
  void decide_later(Item item, Look look, Action& action);
  void loop(Action& action);
  Look look_later(const Item& item, const Action& action);

  platform::Platform& platform_;
  const search::Searcher& searcher_;
  const size_t block_size_;
  const platform::StandardStreams own_output_;
  Crew crew_;
  Wake wake_;
  Directories directories_;
  Source source_;
  Readers readers_;
};

}  // namespace zt::engine
