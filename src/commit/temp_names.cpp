#include "commit/temp_names.h"

#include <cerrno>

namespace zt::engine {

namespace {

constexpr int kNameCount = TempNames::kCount;

// Appends `value` in base 32, digits 0-9 and A-V, most significant first.
void append_base32(std::string& out, long value) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  auto v = static_cast<unsigned long>(value);
  char text[16];
  size_t n = sizeof text;
  do {
    text[--n] = digits[v % 32];
    v /= 32;
  } while (v != 0 && n > 0);
  for (; n < sizeof text; ++n) out.push_back(text[n]);
}

// The base followed by the three letters of `counter`, AAA to ZZZ.
std::string temp_name(const std::string& base, int counter) {
  std::string s = base;
  s += static_cast<char>('A' + counter / 676);
  s += static_cast<char>('A' + counter / 26 % 26);
  s += static_cast<char>('A' + counter % 26);
  return s;
}

}  // namespace

TempNames::TempNames(long process_id) {
  base_.push_back('_');
  append_base32(base_, process_id);
  base_ += '.';
}

bool TempNames::next(platform::FileSystem& fs, const Directory& dir, std::string* name) {
  // A pattern without a directory part names the current directory itself.
  const bool elsewhere = !dir.is_current();
  const bool dir_clean = dir.listed_without_own_names();
  const bool current_clean =
      current_clean_.load(std::memory_order_relaxed) || (!elsewhere && dir_clean);
  for (int tried = 0; tried < kNameCount; ++tried) {
    counter_ = (counter_ + 1) % kNameCount;
    // A name this run has never handed out is in a listed directory only if
    // another program put it there since.
    const bool first_round = tried_ < kNameCount;
    if (first_round) ++tried_;
    std::string candidate = temp_name(base_, counter_);
    if (!(first_round && current_clean) &&
        fs.exists(platform::kCurrentDirectory, candidate.c_str()))
      continue;
    if (elsewhere && !(first_round && dir_clean) && fs.exists(dir.fd(), candidate.c_str()))
      continue;
    *name = candidate;
    return true;
  }
  *name = temp_name(base_, counter_);
  errno = EEXIST;
  return false;
}

bool TempNames::is_own(std::string_view name) const {
  if (name.size() != base_.size() + 3 || name.substr(0, base_.size()) != base_) return false;
  for (char c : name.substr(base_.size()))
    if (c < 'A' || c > 'Z') return false;
  return true;
}

}  // namespace zt::engine
