#include "ignore/git_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace zt::engine {

namespace {

// The most bytes the names of a version 4 index may make, prefix
// compression undone: a small file must not make gigabytes of names.
constexpr std::size_t kMostNameBytes = 8 * kMostIndexBytes;

std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                                    static_cast<unsigned char>(s[at + 1]));
}

// Version 4: the name at `p` of `content` (before `limit`), made of the
// previous one (from `prev_start` to the end of `names`) with some bytes
// dropped from its end and the stored ones after; `*next` the entry after.
bool compressed_name(std::string_view content, std::size_t limit, std::size_t p,
                     std::size_t prev_start, std::string* names, std::size_t* next) {
  // How many bytes go, in the variable width encoding: seven bits a byte,
  // the high bit set on all but the last, each further byte adding one
  // before the shift.
  std::uint64_t drop = 0;
  for (int n = 0;; ++n) {
    if (p >= limit || n == 9) return false;
    const auto byte = static_cast<unsigned char>(content[p++]);
    drop = n == 0 ? (byte & 0x7Fu) : ((drop + 1) << 7 | (byte & 0x7Fu));
    if ((byte & 0x80) == 0) break;
  }
  const std::size_t start = names->size();
  const std::size_t prev_length = start - prev_start;
  if (drop > prev_length) return false;
  const void* nul = std::memchr(content.data() + p, '\0', limit - p);
  if (nul == nullptr) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - content.data());
  const std::size_t kept = prev_length - static_cast<std::size_t>(drop);
  if (kept + (end - p) > kMostNameBytes - std::min(kMostNameBytes, start)) return false;
  names->append(*names, prev_start, kept);
  names->append(content.substr(p, end - p));
  *next = end + 1;
  return true;
}

// Versions 2 and 3: the name at `p` of the entry at `pos`, whole, then one
// to eight NULs that pad the entry to a multiple of eight bytes.
bool padded_name(std::string_view content, std::size_t limit, std::size_t pos, std::size_t p,
                 std::string* names, std::size_t* next) {
  const void* nul = std::memchr(content.data() + p, '\0', limit - p);
  if (nul == nullptr) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - content.data());
  const std::size_t padded = (end - pos + 8) & ~std::size_t{7};
  if (padded > limit - pos) return false;
  for (std::size_t z = end; z < pos + padded; ++z)
    if (content[z] != '\0') return false;
  names->append(content.substr(p, end - p));
  *next = pos + padded;
  return true;
}

// Whether the extensions from `pos` fill the index up to `limit`: one whose
// signature begins with a capital letter may be passed over; any other
// changes what the entries mean.
bool extensions_fill(std::string_view content, std::size_t limit, std::size_t pos) {
  while (limit - pos >= 8) {
    const char first = content[pos];
    const std::uint32_t size = be32(content, pos + 4);
    if (first < 'A' || first > 'Z' || size > limit - pos - 8) return false;
    pos += 8 + size;
  }
  return pos == limit;
}

// The entries of `content` as an index whose object names have `hash`
// bytes (20 for SHA-1, 32 for SHA-256); false where it is none of that
// shape: every entry, every extension and the checksum must fill the file.
bool parse_with(std::string_view content, std::size_t hash, std::string* names,
                std::vector<std::size_t>* starts) {
  names->clear();
  starts->clear();
  if (content.size() < 12 + hash || content.substr(0, 4) != "DIRC") return false;
  const std::uint32_t version = be32(content, 4);
  if (version < 2 || version > 4) return false;
  const std::uint32_t count = be32(content, 8);
  const std::size_t limit = content.size() - hash;  // where the checksum begins
  const std::size_t fixed = 40 + hash + 2;          // stat data, object name, flags
  if (count > (limit - 12) / fixed) return false;
  starts->reserve(std::size_t{count} + 1);
  std::size_t pos = 12;
  std::size_t prev_start = 0;  // the previous name in `names`, for version 4
  for (std::uint32_t i = 0; i < count; ++i) {
    if (limit - pos < fixed) return false;
    const std::uint16_t flags = be16(content, pos + 40 + hash);
    const bool extended = (flags & 0x4000) != 0;
    if (extended && version < 3) return false;
    const std::size_t stored_length = flags & 0xFFF;
    const std::size_t p = pos + fixed + (extended ? 2 : 0);
    if (p > limit) return false;
    const std::size_t start = names->size();
    if (version == 4 ? !compressed_name(content, limit, p, prev_start, names, &pos)
                     : !padded_name(content, limit, pos, p, names, &pos))
      return false;
    prev_start = start;
    const std::size_t length = names->size() - start;
    if (length == 0 || (stored_length < 0xFFF && length != stored_length) ||
        (stored_length == 0xFFF && length < 0xFFF))
      return false;
    starts->push_back(start);
  }
  if (!extensions_fill(content, limit, pos)) return false;
  starts->push_back(names->size());
  return true;
}

// The byte order of `a` against `key` followed by the byte `tail` (none
// where tail < 0): negative, zero or positive.
int compare(std::string_view a, std::string_view key, int tail) {
  const std::size_t n = std::min(a.size(), key.size());
  if (const int c = n == 0 ? 0 : std::memcmp(a.data(), key.data(), n); c != 0) return c;
  if (a.size() < key.size()) return -1;
  if (tail < 0) return a.size() == key.size() ? 0 : 1;
  if (a.size() == key.size()) return -1;
  return static_cast<int>(static_cast<unsigned char>(a[key.size()])) - tail;
}

}  // namespace

int TrackedPaths::parse(std::string_view content, TrackedPaths* out) {
  std::string names;
  std::vector<std::size_t> starts;
  if (!parse_with(content, 20, &names, &starts) && !parse_with(content, 32, &names, &starts))
    return EINVAL;
  const std::size_t n = starts.size() - 1;
  const auto at = [&](std::size_t i) {
    return std::string_view(names).substr(starts[i], starts[i + 1] - starts[i]);
  };
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = at(i - 1) <= at(i);
  out->names_.clear();
  out->starts_.clear();
  out->starts_.reserve(n + 1);
  if (sorted) {
    // The stages of a conflict share a name: each name once.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && at(i) == at(i - 1)) continue;
      const std::string_view name = at(i);
      if (kept != starts[i]) std::memmove(names.data() + kept, name.data(), name.size());
      out->starts_.push_back(kept);
      kept += name.size();
    }
    names.resize(kept);
    out->starts_.push_back(kept);
    out->names_ = std::move(names);
    return 0;
  }
  // git keeps its entries sorted; one that is not is sorted here, as the
  // lookups need.
  std::vector<std::string_view> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) order.push_back(at(i));
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  out->names_.reserve(names.size());
  for (const std::string_view name : order) {
    out->starts_.push_back(out->names_.size());
    out->names_.append(name);
  }
  out->starts_.push_back(out->names_.size());
  return 0;
}

TrackedPaths::Range TrackedPaths::below(Range range, std::size_t prefix,
                                        std::string_view name) const {
  if (range.empty()) return range;
  // Every name that goes on with name + '/' lies between name + '/' and
  // name + '0', the byte after '/'.
  const auto first_not_before = [&](int tail) {
    std::size_t lo = range.begin;
    std::size_t hi = range.end;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare(path(mid).substr(prefix), name, tail) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  const std::size_t begin = first_not_before('/');
  if (begin == range.end || compare(path(begin).substr(prefix), name, '/') != 0)
    return Range{begin, begin};
  return Range{begin, first_not_before('0')};
}

bool TrackedPaths::holds(Range range, std::size_t prefix, std::string_view name) const {
  std::size_t lo = range.begin;
  std::size_t hi = range.end;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare(path(mid).substr(prefix), name, -1);
    if (c == 0) return true;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

TrackedPaths::Range TrackedPaths::under(std::string_view dir, std::size_t* prefix) const {
  Range range = all();
  *prefix = 0;
  while (!dir.empty() && !range.empty()) {
    const std::size_t slash = std::min(dir.find('/'), dir.size());
    if (slash > 0) {
      range = below(range, *prefix, dir.substr(0, slash));
      *prefix += slash + 1;
    }
    dir.remove_prefix(std::min(slash + 1, dir.size()));
  }
  return range;
}

std::shared_ptr<const TrackedPaths> load_tracked_paths(GitTreeAccess& fs, const WorkTree& tree,
                                                       int* error) {
  *error = 0;
  const std::string path = tree.git_dir.empty()         ? std::string("index")
                           : tree.git_dir.back() == '/' ? tree.git_dir + "index"
                                                        : tree.git_dir + "/index";
  std::optional<std::string> content = fs.read_index(tree.top, path, error);
  if (!content) return nullptr;
  auto tracked = std::make_shared<TrackedPaths>();
  *error = TrackedPaths::parse(*content, tracked.get());
  if (*error != 0) return nullptr;
  return tracked;
}

}  // namespace zt::engine
