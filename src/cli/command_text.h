// The rule by which one command text is split into arguments. The shell
// splits this build's arguments; the rule is kept for builds that receive a
// single command text, and for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zt::cli {

std::vector<std::string> split_command_text(std::string_view text);

}  // namespace zt::cli
