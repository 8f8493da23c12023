/*
 * Splits the text in one forward pass: each turn of the outer loop skips blanks, then reads one
 * quoted or plain argument.
 */
#include "cli/command_text.h"

namespace zt::cli {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> split_command_text(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && is_blank(text[i])) ++i;
    // Tested before an argument is begun, so trailing blanks add nothing, while an empty pair of
    // quotes adds an empty argument.
    if (i >= n) break;
    std::string arg;
    if (text[i] == '"') {
      ++i;  // the opening quote is dropped
      while (i < n && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          arg.push_back(text[i + 1]);
          i += 2;
        } else {
          arg.push_back(text[i++]);
        }
      }
      // An unclosed quote leaves i at n already. The text "a"b gives a and b.
      if (i < n) ++i;  // the closing quote is dropped; what follows starts the next argument
    } else {
      while (i < n && !is_blank(text[i])) {
        if (text[i] == '\\' && i + 1 < n && text[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          arg.push_back(text[i++]);
        }
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace zt::cli
