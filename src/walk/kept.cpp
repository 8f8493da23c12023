/*
 * Holds each later pattern's items under one mutex, with byte and directory totals across all
 * patterns. join opens a pattern's place, keep fills it, and take empties and removes it. Whatever
 * leaves a place must leave the totals too, or the room under the bounds would shrink for good.
 */
#include "walk/kept.h"

#include <utility>

namespace zt::engine {

namespace {

size_t bytes_of(const Item& item) {
  return sizeof(Item) + item.entry.name.capacity() + item.shown.capacity();
}

}  // namespace

void KeptForLater::join(size_t pattern, size_t walk) {
  std::lock_guard<std::mutex> lock(mutex_);
  Kept& kept = kept_[pattern];
  // Drops leftovers of an earlier walk and their share of the totals; it also sets given_up, so
  // the flag is cleared after it.
  give_up(kept);
  kept.given_up = false;
  kept.walk = walk;
}

bool KeptForLater::serves(size_t pattern) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(pattern);
  return it != kept_.end() && !it->second.given_up;
}

bool KeptForLater::given_up(size_t pattern) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(pattern);
  return it != kept_.end() && it->second.given_up;
}

void KeptForLater::give_up(size_t pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(pattern);
  if (it != kept_.end()) give_up(it->second);
}

std::deque<Item> KeptForLater::take(size_t pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(pattern);
  if (it == kept_.end()) return {};
  std::deque<Item> items = std::move(it->second.items);
  bytes_ -= it->second.bytes;
  directories_ -= it->second.directories;
  kept_.erase(it);
  return items;
}

void KeptForLater::keep(Item item, Need need) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = kept_.find(item.pattern);
  // An item of an earlier walk that gave this pattern up is not its now.
  if (it == kept_.end() || it->second.given_up || it->second.walk != item.walk) return;
  Kept& kept = it->second;
  const bool file = item.kind == Item::Kind::file;
  if (need == Need::if_first && (!file || kept.has_file)) return;
  const size_t bytes = bytes_of(item);
  // A pattern's items come in the walk's order, so a directory's files come
  // together: each run of them holds one directory open.
  const bool new_directory = item.dir != nullptr && item.dir.get() != kept.last_directory;
  // Only the directory just before is remembered: files from A, A, B, A count as three. The bounds
  // are checked before anything is added; past one, this pattern loses its items and the new one,
  // and other patterns keep theirs.
  if (bytes_ + bytes > most_bytes_ || (new_directory && directories_ + 1 > most_directories_)) {
    give_up(kept);
    return;
  }
  if (new_directory) {
    kept.last_directory = item.dir.get();
    ++kept.directories;
    ++directories_;
  }
  kept.bytes += bytes;
  bytes_ += bytes;
  kept.has_file = kept.has_file || file;
  item.later = false;
  kept.items.push_back(std::move(item));
}

// The caller holds mutex_. A second call subtracts zeros, so the totals stay right.
void KeptForLater::give_up(Kept& kept) {
  bytes_ -= kept.bytes;
  directories_ -= kept.directories;
  // clear could keep the deque's blocks; the swap frees them with the temporary.
  std::deque<Item>().swap(kept.items);
  kept.bytes = 0;
  kept.directories = 0;
  kept.last_directory = nullptr;
  kept.has_file = false;
  kept.given_up = true;
}

}  // namespace zt::engine
