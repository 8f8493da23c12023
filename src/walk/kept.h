// What one walk meets for the patterns after the one in hand, kept until
// each pattern's turn: the files whose look found an occurrence or a
// failure, the directories that could not be read, and each pattern's
// first file (its turn announces the pattern by it), each pattern's in the
// walk's order. Another file whose look found nothing is not kept: no run
// changes a file without an occurrence, so its turn would find nothing too.
//
// The source hands such an item on (`met`) and the main loop decides on it
// in the run's order (`keep` or not, then `decided`); a pattern's turn
// takes what was kept once every item met is decided. What is kept is
// bounded in bytes and in directories held open: past either bound, a
// pattern's kept items go and the pattern walks again at its turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "walk/item.h"

namespace zt::engine {

class KeptForLater {
 public:
  KeptForLater(size_t most_bytes, size_t most_directories)
      : most_bytes_(most_bytes), most_directories_(most_directories) {}

  // The source, as walk `walk` starts: `pattern` is served by it, and only
  // what that walk meets is kept for it.
  void join(size_t pattern, size_t walk);
  // Whether `pattern` was served by a walk and its items are still kept:
  // then its turn takes them and walks nothing.
  bool serves(size_t pattern) const;
  // Whether `pattern` was given up, past the bound.
  bool given_up(size_t pattern) const;
  // `pattern` walks again at its turn: what it kept goes.
  void give_up(size_t pattern);
  // One more item handed on for a later pattern.
  void met() { met_.fetch_add(1, std::memory_order_relaxed); }
  // Whether the main loop has decided on every item met.
  bool all_decided() const {
    return decided_.load(std::memory_order_acquire) == met_.load(std::memory_order_relaxed);
  }
  // The items kept for `pattern`, in the walk's order, at its turn.
  std::deque<Item> take(size_t pattern);

  // What an item's turn needs of it.
  enum class Need {
    always,    // its turn acts on it (an occurrence, a failure, a directory's error)
    if_first,  // only as the pattern's first file, which its turn announces it by
  };
  // The main loop: `item` as its pattern's turn needs it. Past the bound its
  // pattern is given up and what it kept goes.
  void keep(Item item, Need need);
  void decided() { decided_.fetch_add(1, std::memory_order_release); }

 private:
  struct Kept {
    std::deque<Item> items;  // grows by blocks: its memory is what it holds
    size_t bytes = 0;
    size_t directories = 0;
    const void* last_directory = nullptr;
    bool has_file = false;
    size_t walk = 0;  // the walk that serves it
    bool given_up = false;
  };
  void give_up(Kept& kept);

  const size_t most_bytes_;
  const size_t most_directories_;
  mutable std::mutex mutex_;
  std::map<size_t, Kept> kept_;
  size_t bytes_ = 0;
  size_t directories_ = 0;
  std::atomic<size_t> met_{0};
  std::atomic<size_t> decided_{0};
};

}  // namespace zt::engine
