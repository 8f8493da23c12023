#include "ignore/gitignore.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "search/ascii.h"

namespace zt::engine {

namespace {

using ascii::is_alnum;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_lower;
using ascii::is_upper;
using ascii::to_lower;
using ascii::to_upper;

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// `[:name:]` inside a bracket expression: 1 `c` is of the class, 0 it is
// not, -1 no such class (the whole pattern then matches nothing). ASCII only;
// space is tab, newline, carriage return and space, as git has it.
int in_class(std::string_view name, unsigned char c, bool fold) {
  if (name == "alnum") return is_alnum(c);
  if (name == "alpha") return is_alpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return is_digit(c);
  if (name == "graph") return c > 0x20 && c < 0x7f;
  if (name == "lower") return is_lower(c);
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") return c > 0x20 && c < 0x7f && !is_alnum(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  // Under ignoreCase the text is lowered first, so [:upper:] takes lower case too.
  if (name == "upper") return is_upper(c) || (fold && is_lower(c));
  if (name == "xdigit") return ascii::is_xdigit(c);
  return -1;
}

// The byte at `i` of `s`, 0 past its end.
unsigned char byte_at(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// The bracket expression that begins at `pi` against `tc`: 1 it matches, 0
// not, -1 it is not closed or names no class. Leaves `pi` on its closing ']'.
// Linear in the expression's length: the ']' that ends a `[:name:]` is looked
// for once for every run of them that shares it.
int bracket(std::string_view pat, std::size_t& pi, unsigned char tc, bool fold) {
  const auto at = [pat](std::size_t i) { return byte_at(pat, i); };
  unsigned char c = at(++pi);
  const bool negated = c == '!' || c == '^';
  if (negated) c = at(++pi);
  unsigned char prev = 0;
  bool hit = false;
  std::size_t close = 0;  // the first ']' from `name` on, once looked for
  bool looked = false;
  for (;;) {
    if (pi >= pat.size()) return -1;
    if (c == '\\') {
      c = at(++pi);
      if (pi >= pat.size()) return -1;
      hit = hit || tc == c;
    } else if (c == '-' && prev != 0 && pi + 1 < pat.size() && pat[pi + 1] != ']') {
      c = at(++pi);
      if (c == '\\') {
        c = at(++pi);
        if (pi >= pat.size()) return -1;
      }
      // Under ignoreCase a range also takes the upper case of the lowered byte.
      const unsigned char up = fold ? to_upper(tc) : tc;
      hit = hit || (tc >= prev && tc <= c) || (up >= prev && up <= c);
      c = 0;  // a range is no start of another
    } else if (c == '[' && at(pi + 1) == ':') {
      const std::size_t name = pi + 2;
      if (!looked || close < name) {
        close = pat.find(']', name);
        looked = true;
      }
      if (close == std::string_view::npos) return -1;
      if (close == name || pat[close - 1] != ':') {
        hit = hit || tc == '[';  // no class: a plain '['
      } else {
        const int in = in_class(pat.substr(name, close - 1 - name), tc, fold);
        if (in < 0) return -1;
        hit = hit || in == 1;
        pi = close;
        c = 0;
      }
    } else {
      hit = hit || tc == c;
    }
    prev = c;
    c = at(++pi);
    if (pi < pat.size() && c == ']') break;
  }
  return hit != negated ? 1 : 0;
}

// `Glob`: git's ignore-rule glob without recursion. A state is the offset in
// the pattern where a token begins (a byte, `\` and the byte it escapes, `?`,
// a bracket expression, a run of `*`), and the pattern's end accepts; the
// live states are followed over the text a byte at a time, each step taking
// every state once, so a match costs time in proportion to the pattern's
// length times the text's and a stack of constant size, whatever the
// pattern. Under ignoreCase the text and the plain pattern bytes are lowered,
// but an escaped byte and the bytes of a bracket expression are compared as
// written, as git compares them.
class Glob {
 public:
  // What a glob's text is compiled to, once, when its rule is read.
  struct Code {
    bool can_match = true;
    std::uint64_t stars = 0;  // for a pattern shorter than 64 bytes: the offsets of its `*`
  };

  // Some text may match unless the pattern holds a bracket expression that is
  // not closed or names no class, or ends with a lone backslash: every match
  // passes through each of its tokens.
  static Code compile(std::string_view pattern) {
    Code code;
    for (std::size_t k = 0; k < pattern.size();) {
      switch (pattern[k]) {
        case '\\':
          if (k + 1 == pattern.size()) return {false, 0};
          k += 2;
          break;
        case '[':
          if (bracket(pattern, k, 0, false) < 0) return {false, 0};
          ++k;
          break;
        case '*':
          if (k < 64) code.stars |= std::uint64_t{1} << k;
          ++k;
          break;
        default: ++k;
      }
    }
    return code;
  }

  // `code`: what compile() made of `pattern`, which can match.
  Glob(std::string_view pattern, std::uint64_t stars, bool pathname, bool fold)
      : pat_(pattern), stars_(stars), pathname_(pathname), fold_(fold) {}

  bool matches(std::string_view text) const {
    if (pat_.size() < 64) return matches_short(text);
    const std::size_t words = pat_.size() / 64 + 1;  // a bit for each offset and the end
    std::array<std::uint64_t, 2 * kInlineWords> inline_bits{};
    std::vector<std::uint64_t> heap_bits;
    std::uint64_t* live = inline_bits.data();
    if (words > kInlineWords) {
      heap_bits.assign(2 * words, 0);
      live = heap_bits.data();
    }
    std::uint64_t* next = live + words;
    live[0] = 1;
    close_over_stars(live, words);
    for (const char t : text) {
      const unsigned char tc = fold(static_cast<unsigned char>(t));
      std::fill(next, next + words, 0);
      bool any = false;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t m = live[w]; m != 0; m &= m - 1) {
          const std::size_t to = step(w * 64 + static_cast<std::size_t>(std::countr_zero(m)), tc);
          if (to != kNone) {
            next[to / 64] |= std::uint64_t{1} << (to % 64);
            any = true;
          }
        }
      }
      if (!any) return false;
      close_over_stars(next, words);
      std::swap(live, next);
    }
    return (live[pat_.size() / 64] >> (pat_.size() % 64) & 1) != 0;
  }

  // matches() for a pattern shorter than 64 bytes: its states in one word.
  // A lone `*` (the most common token but a plain byte) is stepped and
  // closed over for all its states at once.
  bool matches_short(std::string_view text) const {
    const std::uint64_t lone = stars_ & ~(stars_ << 1) & ~(stars_ >> 1);
    std::uint64_t live = close_short(1, lone);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (live == 0) return false;
      i = skip_to_next_literal(live, lone, text, i);
      if (i == text.size()) break;
      const unsigned char tc = fold(static_cast<unsigned char>(text[i]));
      std::uint64_t next = pathname_ && tc == '/' ? 0 : live & lone;
      for (std::uint64_t m = live & ~lone; m != 0; m &= m - 1) {
        const std::size_t to = step(static_cast<std::size_t>(std::countr_zero(m)), tc);
        if (to != kNone) next |= std::uint64_t{1} << to;
      }
      live = close_short(next, lone);
    }
    return (live >> pat_.size() & 1) != 0;
  }

  // The text's offset from `i` on where the states `live` may change: when
  // they are a lone `*` and the plain byte after it, every byte before that
  // byte (or before a '/' that the `*` cannot take) leaves them as they are.
  std::size_t skip_to_next_literal(std::uint64_t live, std::uint64_t lone, std::string_view text,
                                   std::size_t i) const {
    const std::uint64_t first = live & -live;
    if ((first & lone) == 0 || live != (first | first << 1)) return i;
    const auto k = static_cast<std::size_t>(std::countr_zero(live)) + 1;
    if (k >= pat_.size() || is_glob_special(at(k))) return i;
    const unsigned char want = fold(at(k));
    while (i < text.size()) {
      const auto tc = static_cast<unsigned char>(text[i]);
      if (fold(tc) == want || (pathname_ && tc == '/')) break;
      ++i;
    }
    return i;
  }

  std::uint64_t close_short(std::uint64_t bits, std::uint64_t lone) const {
    // The runs of two or more first: they may lead to a lone `*`, never the
    // other way round.
    for (std::uint64_t m = bits & stars_ & ~lone; m != 0;) {
      const auto k = static_cast<std::size_t>(std::countr_zero(m));
      const bool took = in_deep_run(k);
      const Star s = star(took ? k - 1 : k);
      bits |= std::uint64_t{1} << s.end;
      if (s.skip && !took) bits |= std::uint64_t{1} << (s.end + 1);
      m = bits & stars_ & ~lone & ~((std::uint64_t{2} << k) - 1);
    }
    return bits | (bits & lone) << 1;
  }

 private:
  static constexpr std::size_t kInlineWords = 4;  // patterns up to 255 bytes: no allocation
  static constexpr std::size_t kNone = SIZE_MAX;

  struct Star {
    std::size_t end;  // the offset after the run
    bool cross;       // whether it matches '/'
    bool skip;        // `**/`: the '/' after it may be passed over with the run
  };

  unsigned char fold(unsigned char c) const { return fold_ ? to_lower(c) : c; }
  unsigned char at(std::size_t i) const { return byte_at(pat_, i); }

  // The run of `*` at `k`. With pathname it stops at '/', but a run of two or
  // more alone in its component (the start or a '/' before it, the end or
  // '/' or an escaped '/' after it) takes any directories, and with the '/'
  // after it also none at all.
  Star star(std::size_t k) const {
    std::size_t end = k + 1;
    while (at(end) == '*') ++end;
    if (!pathname_) return {end, true, false};
    const bool alone = k == 0 || pat_[k - 1] == '/';
    const bool closed =
        end == pat_.size() || at(end) == '/' || (at(end) == '\\' && at(end + 1) == '/');
    const bool deep = end - k > 1 && alone && closed;
    return {end, deep, deep && at(end) == '/'};
  }

  // A `**/` that has taken a byte has to go on with its '/': it then waits
  // on its second `*`, which begins no token. Among the states, whether `k`
  // is such a one: a `*` after a `*` that begins the pattern or follows a
  // '/' (one after an escaped `*` has a backslash two bytes before).
  bool in_deep_run(std::size_t k) const {
    return k > 0 && pat_[k - 1] == '*' && (k == 1 || pat_[k - 2] == '/');
  }

  // Where the state `k` goes on `tc`: the `*` run it is in, the next token's
  // offset, or kNone.
  std::size_t step(std::size_t k, unsigned char tc) const {
    if (k >= pat_.size()) return kNone;
    const bool slash = pathname_ && tc == '/';
    switch (pat_[k]) {
      case '*': {
        if (in_deep_run(k)) return k;
        const Star s = star(k);
        if (!s.cross && tc == '/') return kNone;
        return s.skip ? k + 1 : k;
      }
      case '\\': return tc == static_cast<unsigned char>(pat_[k + 1]) ? k + 2 : kNone;
      case '?': return slash ? kNone : k + 1;
      case '[': {
        std::size_t end = k;
        return bracket(pat_, end, tc, fold_) == 1 && !slash ? end + 1 : kNone;
      }
      default: return tc == fold(static_cast<unsigned char>(pat_[k])) ? k + 1 : kNone;
    }
  }

  // Adds to `bits` the states reached without a byte: past each `*` run, and
  // past the '/' after a `**`. These only lead forward, so one pass in the
  // order of the offsets takes them all.
  void close_over_stars(std::uint64_t* bits, std::size_t words) const {
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t m = bits[w]; m != 0;) {
        const std::size_t k = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
        if (k < pat_.size() && pat_[k] == '*') {
          const bool took = in_deep_run(k);
          const Star s = star(took ? k - 1 : k);
          bits[s.end / 64] |= std::uint64_t{1} << (s.end % 64);
          if (s.skip && !took) bits[(s.end + 1) / 64] |= std::uint64_t{1} << ((s.end + 1) % 64);
        }
        // The bits of this word above `k`, with those just set.
        m = (k % 64 == 63) ? 0 : bits[w] & ~((std::uint64_t{2} << (k % 64)) - 1);
      }
    }
  }

  std::string_view pat_;
  std::uint64_t stars_;
  bool pathname_;
  bool fold_;
};

bool same_bytes(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  if (!fold) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Spaces at the end of a line are dropped unless escaped with a backslash; a
// backslash that ends the line keeps them all.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    cut = std::string_view::npos;
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

// The byte a match must end with (folded), or -1 where the pattern does not
// end with a literal byte.
std::int16_t last_literal_byte(std::string_view text, bool fold) {
  if (text.empty()) return -1;
  const auto last = static_cast<unsigned char>(text.back());
  if (is_glob_special(last) || last == ']') return -1;
  std::size_t backslashes = 0;
  while (backslashes + 1 < text.size() && text[text.size() - 2 - backslashes] == '\\') {
    ++backslashes;
  }
  // An escaped byte is compared as written, even under ignoreCase.
  const bool escaped = backslashes % 2 == 1;
  return static_cast<std::int16_t>(escaped || !fold ? last : to_lower(last));
}

// The longest run of plain bytes but '/' before the first bracket
// expression: every match holds it in a row. ('/' is left out: `**/` may
// match no directory, and the '/' with it.)
std::string inner_literal(std::string_view text) {
  std::string_view best;
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '['; ++i) {
    if (text[i] != '/' && !is_glob_special(static_cast<unsigned char>(text[i]))) continue;
    if (i - start > best.size()) best = text.substr(start, i - start);
    if (text[i] == '\\') ++i;  // the escaped byte starts no run
    start = i + 1;
  }
  if (std::min(i, text.size()) > start && std::min(i, text.size()) - start > best.size()) {
    best = text.substr(start, std::min(i, text.size()) - start);
  }
  return std::string(best);
}

std::optional<IgnoreRules::Pattern> parse_line(std::string_view line, bool fold) {
  IgnoreRules::Pattern p;
  if (!line.empty() && line.front() == '!') {
    p.negative = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.directory_only = true;
    line.remove_suffix(1);
  }
  p.basename_only = line.find('/') == std::string_view::npos;
  // A '/' at the start anchors the pattern to its file's directory, which
  // every pattern with a '/' is anyway; one is dropped.
  if (!p.basename_only && line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;  // matches nothing
  p.text = std::string(line);
  std::size_t literal = 0;
  while (literal < line.size() && !is_glob_special(static_cast<unsigned char>(line[literal]))) {
    ++literal;
  }
  p.literal = static_cast<std::uint32_t>(literal);
  p.suffix = p.basename_only && line.size() > 1 && line.front() == '*' &&
             std::none_of(line.begin() + 1, line.end(),
                          [](char c) { return is_glob_special(static_cast<unsigned char>(c)); });
  const Glob::Code code = Glob::compile(line.substr(p.basename_only ? 0 : literal));
  p.glob_can_match = code.can_match;
  p.glob_stars = code.stars;
  p.last_byte = last_literal_byte(line, fold);
  if (!fold && p.literal < line.size()) p.inner = inner_literal(line);
  // Without `**` and brackets only the pattern's own slashes match '/'.
  if (line.find("**") == std::string_view::npos && line.find('[') == std::string_view::npos) {
    p.slashes = static_cast<std::int16_t>(std::min<std::size_t>(
        static_cast<std::size_t>(std::count(line.begin(), line.end(), '/')), INT16_MAX));
  }
  return p;
}

bool basename_matches(const IgnoreRules::Pattern& p, std::string_view name, bool fold) {
  if (p.literal == p.text.size()) return same_bytes(p.text, name, fold);
  if (p.literal > 0 &&
      (name.size() < p.literal || !same_bytes(std::string_view(p.text).substr(0, p.literal),
                                              name.substr(0, p.literal), fold))) {
    return false;
  }
  if (p.inner.size() > 1 && name.find(p.inner) == std::string_view::npos) return false;
  if (p.suffix) {
    const std::string_view tail = std::string_view(p.text).substr(1);
    return tail.size() <= name.size() &&
           same_bytes(tail, name.substr(name.size() - tail.size()), fold);
  }
  return p.glob_can_match && Glob(p.text, p.glob_stars, false, fold).matches(name);
}

// The match of the glob of `p`, a pattern with a '/', against the path
// below its file's directory after the bytes of its literal start.
bool path_glob_matches(const IgnoreRules::Pattern& p, std::string_view rest, bool fold) {
  const std::string_view glob = std::string_view(p.text).substr(p.literal);
  return p.glob_can_match && Glob(glob, p.glob_stars, true, fold).matches(rest);
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view text, bool pathname,
                       bool ignore_case) {
  const Glob::Code code = Glob::compile(pattern);
  return code.can_match && Glob(pattern, code.stars, pathname, ignore_case).matches(text);
}

std::vector<IgnoreRules::Pattern> parse_ignore_file(std::string_view content, bool ignore_case) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (content.substr(0, kBom.size()) == kBom) content.remove_prefix(kBom.size());
  std::vector<IgnoreRules::Pattern> patterns;
  while (!content.empty()) {
    const std::size_t end = std::min(content.find('\n'), content.size());
    std::string_view line = content.substr(0, end);
    content.remove_prefix(std::min(end + 1, content.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find('\0'));  // git reads a line up to a NUL byte
    if (std::optional<IgnoreRules::Pattern> p =
            parse_line(trim_trailing_spaces(line), ignore_case)) {
      patterns.push_back(std::move(*p));
    }
  }
  return patterns;
}

IgnoreRules::IgnoreRules(bool ignore_case) : ignore_case_(ignore_case) {}

namespace {
// `name`: the list's directory below `parent`'s (null for the top).
IgnoreRules::List make_list(const IgnoreRules::Level* parent, std::string_view name,
                            std::string_view content, bool fold) {
  IgnoreRules::List list{0, 0, parse_ignore_file(content, fold), {}};
  if (parent != nullptr) {
    const IgnoreRules::List& above = parent->list;
    list.depth = above.depth;
    list.dir_size = above.dir_size;
    if (!name.empty()) {
      list.depth += static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 1;
      list.dir_size += (above.depth > 0 ? 1 : 0) + name.size();
    }
  }
  // Most names meet a long list's patterns only to fail on their last byte.
  constexpr std::size_t kIndexFrom = 16;
  if (list.patterns.size() >= kIndexFrom) {
    list.by_last_byte.resize(256);
    for (std::size_t i = list.patterns.size(); i-- > 0;) {
      const std::int16_t last = list.patterns[i].last_byte;
      for (std::size_t b = 0; b < 256; ++b) {
        if (last < 0 || static_cast<std::size_t>(last) == b) {
          list.by_last_byte[b].push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
  }
  return list;
}
}  // namespace

void IgnoreRules::add_global(std::string_view content) {
  globals_.push_back(make_list(nullptr, "", content, ignore_case_));
}

IgnoreRules::Level::~Level() {
  // Held by nothing else, it cannot be taken by another thread meanwhile.
  LevelRef above = std::move(parent);
  while (above != nullptr && above.use_count() == 1) above = std::move(above->parent);
}

IgnoreRules::LevelRef IgnoreRules::level(const LevelRef& parent, std::string_view name,
                                         std::string_view gitignore) const {
  if (parent == nullptr) name = {};
  auto made = std::make_shared<Level>(
      Level{parent, std::string(name), make_list(parent.get(), name, gitignore, ignore_case_)});
  made->with_rules = !made->list.patterns.empty() ? made.get()
                     : parent != nullptr          ? parent->with_rules
                                                  : nullptr;
  return made;
}

void IgnoreRules::push(std::string_view dir, std::string_view gitignore) {
  // What the level keeps is the part below the directory last pushed.
  const LevelRef above = top();
  if (above != nullptr && above->list.depth > 0)
    dir.remove_prefix(std::min(dir.size(), above->list.dir_size + 1));
  stack_.push_back(level(above, dir, gitignore));
}

void IgnoreRules::pop() {
  if (!stack_.empty()) stack_.pop_back();
}

bool IgnoreRules::path_matches(const List& list, const Pattern& p, Entry& entry) const {
  InDirectory& at = entry.at;
  if (!at.ready_) {
    // The directory's path from the top, made from its levels' names, the
    // deepest last: once for all the entries of the directory.
    const std::size_t size = at.level_ != nullptr ? at.level_->list.dir_size : 0;
    at.path_.assign(size + (size > 0 ? 1 : 0), '/');
    std::size_t end = size;
    for (const Level* l = at.level_; l != nullptr && end > 0; l = l->parent.get()) {
      if (l->name.empty()) continue;
      end -= l->name.size();
      l->name.copy(at.path_.data() + end, l->name.size());
      if (end > 0) --end;  // the '/' before it
    }
    at.ready_ = true;
  }
  if (!entry.path_ready) {
    at.path_.resize(at.level_ != nullptr && at.level_->list.depth > 0 ? at.level_->list.dir_size + 1
                                                                      : 0);
    at.path_.append(entry.name);
    entry.path_ready = true;
  }
  // The path below the directory of the pattern's file, which holds the entry.
  std::string_view rel = at.path_;
  if (list.depth > 0) rel.remove_prefix(std::min(rel.size(), list.dir_size + 1));
  if (p.literal > rel.size()) return false;
  if (p.inner.size() > 1 && rel.find(p.inner) == std::string_view::npos) return false;
  const std::string_view text = p.text;
  if (!same_bytes(text.substr(0, p.literal), rel.substr(0, p.literal), ignore_case_)) return false;
  // What follows the literal start is matched as a pattern of its own, as git
  // does: a `**` right after it counts as one that begins the pattern.
  rel.remove_prefix(p.literal);
  if (p.literal == text.size()) return rel.empty();
  return path_glob_matches(p, rel, ignore_case_);
}

std::size_t IgnoreRules::slashes_below(const List& list, const Entry& entry) {
  const std::size_t current = entry.at.level_ != nullptr ? entry.at.level_->list.depth : 0;
  return current >= list.depth ? current - list.depth : 0;
}

int IgnoreRules::decide(const List& list, Entry& entry, bool is_directory) const {
  const std::string_view name = entry.name;
  if (name.empty()) return -1;
  const auto raw = static_cast<unsigned char>(name.back());
  const unsigned char last = ignore_case_ ? to_lower(raw) : raw;
  const std::size_t slashes = slashes_below(list, entry);
  const auto tries = [&](const Pattern& p) {
    if (p.directory_only && !is_directory) return -1;
    if (p.last_byte >= 0 && p.last_byte != last) return -1;
    if (!p.basename_only && p.slashes >= 0 && static_cast<std::size_t>(p.slashes) != slashes) {
      return -1;
    }
    const bool hit =
        p.basename_only ? basename_matches(p, name, ignore_case_) : path_matches(list, p, entry);
    return hit ? (p.negative ? 0 : 1) : -1;
  };
  if (!list.by_last_byte.empty()) {
    for (const std::uint32_t i : list.by_last_byte[last]) {
      const int d = tries(list.patterns[i]);
      if (d >= 0) return d;
    }
    return -1;
  }
  for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it) {
    const int d = tries(*it);
    if (d >= 0) return d;
  }
  return -1;
}

bool IgnoreRules::excluded(InDirectory& in, std::string_view name, bool is_directory) const {
  Entry entry{name, in, false};
  // The deepest .gitignore first, then info/exclude, then core.excludesFile.
  const Level* at = in.level_ != nullptr ? in.level_->with_rules : nullptr;
  for (; at != nullptr; at = at->parent != nullptr ? at->parent->with_rules : nullptr) {
    const int d = decide(at->list, entry, is_directory);
    if (d >= 0) return d == 1;
  }
  for (auto it = globals_.rbegin(); it != globals_.rend(); ++it) {
    const int d = decide(*it, entry, is_directory);
    if (d >= 0) return d == 1;
  }
  return false;
}

namespace {

// git's reading of a boolean; what it cannot read is false.
bool git_bool(std::string_view value) {
  std::string v;
  for (char c : value) v.push_back(static_cast<char>(to_lower(static_cast<unsigned char>(c))));
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v.empty() || !std::all_of(v.begin() + (v[0] == '-' ? 1 : 0), v.end(),
                                [](char c) { return is_digit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return v.find_first_not_of("-0") != std::string::npos;
}

std::string join(const std::string& base, const std::string& path) {
  if (base.empty() || (!path.empty() && path.front() == '/')) return path;
  return base + "/" + path;
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool is_hex(char c) { return ascii::is_xdigit(static_cast<unsigned char>(c)); }

// Whether `path` (relative to `dir`) is a repository directory as git tests
// one: a HEAD that names a ref or an object, and objects/ and refs/ in its
// common directory, which `common` receives.
bool is_git_directory(GitTreeAccess& fs, int dir, const std::string& path, std::string* common) {
  const std::optional<std::string> head = fs.read_file(dir, join(path, "HEAD"), false);
  if (!head) return false;
  const bool names_ref = head->rfind("ref:", 0) == 0;
  const bool names_object =
      head->size() >= 40 && std::all_of(head->begin(), head->begin() + 40, is_hex);
  if (!names_ref && !names_object) return false;
  std::string shared = path;
  if (std::optional<std::string> c = fs.read_file(dir, join(path, "commondir"), false)) {
    shared = join(path, without_line_end(*c));
  }
  for (const char* sub : {"objects", "refs"}) {
    const std::optional<GitTreeAccess::Node> n = fs.stat(dir, join(shared, sub));
    if (!n || !n->directory) return false;
  }
  if (common != nullptr) *common = shared;
  return true;
}

enum class DotGit { kNone, kRepository, kBroken };

// repository_in(): whether `dir` holds a repository's `.git`, a directory or
// a `gitdir: PATH` file; kBroken for a file that names none (git stops there
// with an error). `common`: the repository's common directory; `git_dir`
// its own.
DotGit repository_in(GitTreeAccess& fs, int dir, std::string& common, std::string& git_dir) {
  const std::optional<GitTreeAccess::Node> dot_git = fs.stat(dir, ".git");
  if (!dot_git) return DotGit::kNone;
  if (dot_git->directory) {
    git_dir = ".git";
    return is_git_directory(fs, dir, ".git", &common) ? DotGit::kRepository : DotGit::kNone;
  }
  if (!dot_git->regular) return DotGit::kNone;
  const std::optional<std::string> file = fs.read_file(dir, ".git", false);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!file || file->rfind(kPrefix, 0) != 0) return DotGit::kBroken;
  git_dir = without_line_end(file->substr(kPrefix.size()));
  return is_git_directory(fs, dir, git_dir, &common) ? DotGit::kRepository : DotGit::kBroken;
}

// git's reading of a path it compares as text: repeated slashes as one, `.`
// dropped, `..` taking the component before it away (nullopt above the root),
// no trailing slash but on the root.
std::optional<std::string> normalized_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

bool same_node(const GitTreeAccess::Node& a, const GitTreeAccess::Node& b) {
  return a.device == b.device && a.inode == b.inode;
}

// The records of `git config -z --show-scope --get-all`: the scope, a NUL,
// the value, a NUL.
std::vector<std::pair<std::string_view, std::string_view>> scoped_values(std::string_view out) {
  std::vector<std::pair<std::string_view, std::string_view>> records;
  while (!out.empty()) {
    const std::size_t scope_end = out.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::size_t value_end = out.find('\0', scope_end + 1);
    if (value_end == std::string_view::npos) break;
    records.emplace_back(out.substr(0, scope_end),
                         out.substr(scope_end + 1, value_end - scope_end - 1));
    out.remove_prefix(value_end + 1);
  }
  return records;
}

// SUDO_UID as a user id: decimal digits alone, within a uid's range.
std::optional<std::uint32_t> sudo_uid(GitTreeAccess& fs) {
  const std::optional<std::string> text = fs.environment("SUDO_UID");
  if (!text || text->empty() || text->size() > 10 ||
      !std::all_of(text->begin(), text->end(),
                   [](char c) { return is_digit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : *text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  // (uid_t)-1 names nobody.
  if (value >= UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Whether safe.directory, as the settings outside any repository say it,
// lists the work tree whose top is `top`. A repository's own settings never
// count: one planted by another user must not vouch for itself.
bool safe_directory_lists(GitTreeAccess& fs, int top) {
  const std::optional<std::string> config =
      fs.git_config(top, {"-z", "--type=path", "--show-scope", "--get-all", "safe.directory"});
  if (!config) return false;
  std::optional<std::string> path;
  bool path_asked = false;
  bool listed = false;
  for (const auto& [scope, value] : scoped_values(*config)) {
    if (scope != "system" && scope != "global" && scope != "command") continue;
    if (value.empty()) {
      listed = false;
    } else if (value == "*") {
      listed = true;
    } else {
      if (!path_asked) {
        path = fs.absolute_path(top);
        path_asked = true;
      }
      if (path && value == *path) listed = true;
    }
  }
  return listed;
}

}  // namespace

std::vector<GitTreeAccess::Node> ceiling_directories(GitTreeAccess& fs, int dir) {
  std::vector<GitTreeAccess::Node> ceilings;
  const std::optional<std::string> env = fs.environment("GIT_CEILING_DIRECTORIES");
  if (!env) return ceilings;
  bool resolve = true;
  const std::string_view list = *env;
  for (std::size_t i = 0; i <= list.size();) {
    const std::size_t end = std::min(list.find(':', i), list.size());
    const std::string entry(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) {
      resolve = false;
      continue;
    }
    if (entry.front() != '/') continue;
    if (resolve) {
      if (std::optional<GitTreeAccess::Node> n = fs.stat(dir, entry); n && n->directory) {
        ceilings.push_back(*n);
      }
      continue;
    }
    // Unresolved, git compares the text with the directories' own paths:
    // the entry counts where it already names its directory without a link.
    const std::optional<std::string> text = normalized_path(entry);
    if (!text) continue;
    const int fd = fs.open_directory(dir, *text);
    if (fd < 0) continue;
    const std::optional<std::string> real = fs.absolute_path(fd);
    const std::optional<GitTreeAccess::Node> n = fs.stat(fd, "");
    fs.close_directory(fd);
    if (real && n && *real == *text) ceilings.push_back(*n);
  }
  return ceilings;
}

bool trusted_work_tree(GitTreeAccess& fs, int top) {
  const std::optional<GitTreeAccess::Node> dot_git = fs.lstat(top, ".git");
  if (!dot_git) return false;
  const std::uint32_t me = fs.effective_uid();
  if (dot_git->owner == me || dot_git->owner == 0) return true;
  if (me == 0 && sudo_uid(fs) == dot_git->owner) return true;
  return safe_directory_lists(fs, top);
}

namespace {

std::optional<WorkTree> find_work_tree_holding(
    GitTreeAccess& fs, int typed_dir, std::vector<std::pair<int, GitTreeAccess::Node>>& chain,
    int& cur) {
  const std::optional<std::string> across_env = fs.environment("GIT_DISCOVERY_ACROSS_FILESYSTEM");
  const bool across = across_env && git_bool(*across_env);
  const std::vector<GitTreeAccess::Node> ceilings = ceiling_directories(fs, typed_dir);
  cur = fs.open_directory(typed_dir, ".");
  std::optional<GitTreeAccess::Node> node = cur < 0 ? std::nullopt : fs.stat(cur, "");
  std::optional<WorkTree> found;
  while (node) {
    chain.emplace_back(cur, *node);
    std::string common;
    std::string git_dir;
    const DotGit dot_git = repository_in(fs, cur, common, git_dir);
    if (dot_git == DotGit::kRepository) {
      // An unsafe one is no work tree, and git looks no further up either.
      if (trusted_work_tree(fs, cur))
        found = WorkTree{cur, "", std::move(common), std::move(git_dir)};
      break;
    }
    // Inside a repository's own directory there is no work tree.
    if (dot_git == DotGit::kBroken || is_git_directory(fs, cur, "", nullptr)) break;
    const int parent = fs.open_directory(cur, "..");
    std::optional<GitTreeAccess::Node> up = parent < 0 ? std::nullopt : fs.stat(parent, "");
    const bool root = up && up->device == node->device && up->inode == node->inode;
    const bool other_fs = up && !across && up->device != chain.front().second.device;
    const bool ceiling =
        up && std::any_of(ceilings.begin(), ceilings.end(),
                          [&](const GitTreeAccess::Node& c) { return same_node(c, *up); });
    if (!up || root || other_fs || ceiling) {
      if (parent >= 0) fs.close_directory(parent);
      break;
    }
    cur = parent;
    node = up;
  }
  if (!node && cur >= 0) fs.close_directory(cur);
  for (std::size_t i = chain.size() - 1; found && i > 0; --i) {
    const std::optional<std::string> name = fs.name_of(chain[i].first, chain[i - 1].second);
    if (!name) {
      found.reset();
      break;
    }
    if (!found->typed.empty()) found->typed.push_back('/');
    found->typed.append(*name);
  }
  for (const auto& link : chain) {
    if (!found || link.first != found->top) fs.close_directory(link.first);
  }
  return found;
}

}  // namespace

std::optional<WorkTree> find_work_tree(GitTreeAccess& fs, int typed_dir) {
  std::vector<std::pair<int, GitTreeAccess::Node>> chain;  // the typed directory first
  int cur = -1;
  try {
    return find_work_tree_holding(fs, typed_dir, chain, cur);
  } catch (const std::bad_alloc&) {
    // Memory refused on the way up: what the search held open goes with it.
    for (const auto& link : chain) fs.close_directory(link.first);
    if (cur >= 0 && (chain.empty() || chain.back().first != cur)) fs.close_directory(cur);
    throw;
  }
}

namespace {

// The directory part of `path`: "" for a bare name, "/" for one in the root.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

namespace {

// core.excludesFile (where it is set) and core.ignoreCase, from one run of
// git; the last value of each is the one in force.
struct CoreSettings {
  std::optional<std::string> excludes;
  bool ignore_case = false;
};
CoreSettings core_settings(GitTreeAccess& fs, const WorkTree& tree) {
  CoreSettings settings;
  const std::optional<std::string> config = fs.git_config(
      tree.top, {"-z", "--type=path", "--get-regexp", "^core\\.(excludesfile|ignorecase)$"});
  for (std::string_view rest = config ? std::string_view(*config) : ""; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t nl = record.find('\n');
    const std::string_view key = record.substr(0, nl);
    const std::optional<std::string_view> value =
        nl == std::string_view::npos ? std::nullopt : std::optional(record.substr(nl + 1));
    if (key == "core.excludesfile" && value) settings.excludes = std::string(*value);
    if (key == "core.ignorecase") settings.ignore_case = !value || git_bool(*value);
  }
  return settings;
}

}  // namespace

IgnoreRules load_ignore_rules(GitTreeAccess& fs, const WorkTree& tree,
                              std::vector<UnreadRulesFile>* unread) {
  // A rules file read from the top; one that cannot be taken is noted.
  const auto read = [&](const std::string& path, bool no_follow) {
    int error = 0;
    std::optional<std::string> content = fs.read_rules_file(tree.top, path, no_follow, &error);
    if (!content && error != 0 && unread != nullptr)
      unread->push_back(UnreadRulesFile{directory_of(path), error});
    return content;
  };
  const CoreSettings settings = core_settings(fs, tree);
  std::optional<std::string> excludes = settings.excludes;
  IgnoreRules rules(settings.ignore_case);
  if (!excludes) {
    // git's default: $XDG_CONFIG_HOME/git/ignore, or ~/.config/git/ignore.
    const std::optional<std::string> xdg = fs.environment("XDG_CONFIG_HOME");
    const std::optional<std::string> home = fs.environment("HOME");
    if (xdg && !xdg->empty())
      excludes = *xdg + "/git/ignore";
    else if (home)
      excludes = *home + "/.config/git/ignore";
  }
  if (excludes && !excludes->empty()) {
    if (std::optional<std::string> content = read(*excludes, false)) {
      rules.add_global(*content);
    }
  }
  if (std::optional<std::string> content = read(join(tree.common_dir, "info/exclude"), false)) {
    rules.add_global(*content);
  }
  std::string dir;
  std::string_view rest = tree.typed;
  for (;;) {
    const std::optional<std::string> content = read(join(dir, ".gitignore"), true);
    rules.push(dir, content ? *content : std::string());
    if (rest.empty()) break;
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    if (!dir.empty()) dir.push_back('/');
    dir.append(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return rules;
}

}  // namespace zt::engine
