// git's ignore rules: rules files parsed from the input, the levels of the
// directories of paths from the input, and each path's entry judged with
// excluded(); against a plain judge that tries every rule in order with the
// recursive reference glob (tests/support/recursive_glob.h), where the rules
// and paths are short enough for it. Every rule is also matched as a glob
// against every path, bounded matcher against reference.
//
// Input: [flags: bit 0 ignoreCase] then, split by 0x01, the global rules
// (info/exclude), the top's .gitignore, the .gitignore of every directory
// below the top, and the paths, one a line ("a/b/c"; a '/' at the end for a
// directory).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/gitignore.h"
#include "recursive_glob.h"
#include "search/ascii.h"

namespace {

using zt::engine::IgnoreRules;

constexpr std::size_t kReferenceBound = 128;  // the reference's recursion grows with the pattern

std::vector<std::string_view> split(std::string_view s, char sep, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

bool folded_equal(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (fold ? zt::ascii::to_lower(x) != zt::ascii::to_lower(y) : x != y) return false;
  }
  return true;
}

// Whether `p`, a rule of the file in `dir`, matches the entry `name` of the
// directory `entry_dir`, by the reference glob alone.
bool reference_matches(const IgnoreRules::Pattern& p, std::string_view dir,
                       std::string_view entry_dir, std::string_view name, bool is_directory,
                       bool fold) {
  if (p.directory_only && !is_directory) return false;
  if (p.basename_only) return zt::test::recursive_glob_match(p.text, name, false, fold);
  std::string path(entry_dir);
  if (!path.empty()) path += '/';
  path += name;
  std::string_view rel = path;
  if (!dir.empty()) rel.remove_prefix(dir.size() + 1);
  const std::string_view text = p.text;
  if (rel.size() < p.literal ||
      !folded_equal(text.substr(0, p.literal), rel.substr(0, p.literal), fold)) {
    return false;
  }
  const std::string_view rest = text.substr(p.literal);
  rel.remove_prefix(p.literal);
  return rest.empty() ? rel.empty() : zt::test::recursive_glob_match(rest, rel, true, fold);
}

struct File {
  std::string dir;
  std::vector<IgnoreRules::Pattern> patterns;
};

// The plain judge: the deepest file first, the last rule of a file first.
bool reference_excluded(const std::vector<File>& files, std::string_view entry_dir,
                        std::string_view name, bool is_directory, bool fold) {
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    for (auto p = f->patterns.rbegin(); p != f->patterns.rend(); ++p) {
      if (reference_matches(*p, f->dir, entry_dir, name, is_directory, fold)) return !p->negative;
    }
  }
  return false;
}

bool short_enough(const std::vector<IgnoreRules::Pattern>& patterns) {
  for (const IgnoreRules::Pattern& p : patterns) {
    if (p.text.size() > kReferenceBound) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool fold = (data[0] & 1) != 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> parts = split(all, '\x01', 4);
  parts.resize(4);
  const std::string_view global = parts[0];
  const std::string_view top = parts[1];
  const std::string_view below = parts[2];

  IgnoreRules rules(fold);
  rules.add_global(global);
  const std::vector<IgnoreRules::Pattern> global_rules =
      zt::engine::parse_ignore_file(global, fold);
  const std::vector<IgnoreRules::Pattern> top_rules = zt::engine::parse_ignore_file(top, fold);
  const std::vector<IgnoreRules::Pattern> below_rules = zt::engine::parse_ignore_file(below, fold);
  const bool checkable =
      short_enough(global_rules) && short_enough(top_rules) && short_enough(below_rules);

  for (std::string_view line : split(parts[3], '\n', SIZE_MAX)) {
    const bool is_directory = !line.empty() && line.back() == '/';
    if (is_directory) line.remove_suffix(1);
    if (line.empty() || line.front() == '/' || line.back() == '/' ||
        line.find("//") != std::string_view::npos) {
      continue;  // no entry name
    }
    // The levels down to the entry's directory, and the files in force.
    IgnoreRules::LevelRef level = rules.level(nullptr, "", top);
    std::vector<File> files = {{"", global_rules}, {"", top_rules}};
    std::string_view rest = line;
    std::size_t slash;
    while ((slash = rest.find('/')) != std::string_view::npos) {
      const std::string_view dir = line.substr(0, line.size() - rest.size() + slash);
      // A level is made from its directory's name in its parent.
      level = rules.level(level, rest.substr(0, slash), below);
      files.push_back({std::string(dir), below_rules});
      rest.remove_prefix(slash + 1);
    }
    const std::string_view entry_dir = line.substr(0, line.size() - rest.size());
    const std::string_view dir_part =
        entry_dir.empty() ? entry_dir : entry_dir.substr(0, entry_dir.size() - 1);
    const bool got = rules.excluded(level.get(), rest, is_directory);
    if (checkable && line.size() <= kReferenceBound &&
        got != reference_excluded(files, dir_part, rest, is_directory, fold)) {
      std::abort();
    }
    // Each rule of the top as a glob against the whole path, both modes.
    for (const IgnoreRules::Pattern& p : top_rules) {
      if (p.text.size() > kReferenceBound || line.size() > kReferenceBound) continue;
      for (const bool pathname : {false, true}) {
        if (zt::engine::ignore_glob_match(p.text, line, pathname, fold) !=
            zt::test::recursive_glob_match(p.text, line, pathname, fold)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
