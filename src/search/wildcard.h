// Names of files against the last component of a pattern.
#pragma once

#include <string>
#include <string_view>

namespace zt::search {

// `*` matches any run of bytes (also none), `?` exactly one byte; every other
// byte stands for itself, letters compared without regard to ASCII case.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Whether the pattern holds `*` or `?`.
bool has_wildcards(std::string_view pattern);

// A name that begins with '.' is found only by a pattern that does too.
bool pattern_may_find(std::string_view pattern, std::string_view name);

// ASCII letters a to z raised to A to Z; every other byte unchanged.
std::string upper_ascii(std::string_view s);

struct PatternParts {
  std::string directory;  // up to and including the last '/', as typed; may be empty
  std::string name;       // the last component, as typed
};
PatternParts split_pattern(std::string_view pattern);
// The last component of a pattern: what follows its last '/', or all of it.
std::string_view last_component(std::string_view pattern);

}  // namespace zt::search
