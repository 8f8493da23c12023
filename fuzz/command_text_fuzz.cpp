// Splitting of one command text into arguments, against a reference that
// reads a character at a time: blanks and tabs separate arguments; a quote
// that begins an argument opens a quoted one, which the next quote ends
// (blank or not behind it) or else the end of the text, and inside which \"
// and \\ stand for a quote and a backslash; outside quotes only \" does,
// and a quote within an argument is an ordinary character. Plus a round
// trip: any list of arguments, quoted and escaped, splits back into itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_text.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A character-at-a-time state machine.
std::vector<std::string> reference_split(std::string_view t) {
  enum class State { between, plain, quoted };
  State state = State::between;
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    char next = i + 1 < t.size() ? t[i + 1] : '\0';
    bool has_next = i + 1 < t.size();
    switch (state) {
      case State::between:
        if (blank(c)) break;
        if (c == '"') {
          state = State::quoted;
        } else {
          state = State::plain;
          --i;  // read it again as part of the argument
        }
        break;
      case State::plain:
        if (blank(c)) {
          args.push_back(cur);
          cur.clear();
          state = State::between;
        } else if (c == '\\' && has_next && next == '"') {
          cur += '"';
          ++i;
        } else {
          cur += c;
        }
        break;
      case State::quoted:
        if (c == '"') {
          args.push_back(cur);
          cur.clear();
          state = State::between;
        } else if (c == '\\' && has_next && (next == '"' || next == '\\')) {
          cur += next;
          ++i;
        } else {
          cur += c;
        }
        break;
    }
  }
  if (state != State::between) args.push_back(cur);
  return args;
}

std::string quote(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    text += text.empty() ? "\"" : " \"";
    for (char c : a) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zt::cli::split_command_text(text);
  if (got != reference_split(text)) std::abort();
  // What was split, quoted again, splits into the same arguments.
  if (zt::cli::split_command_text(quote(got)) != got) std::abort();
  // Any list of arguments (here: the input cut at each 0x00) survives quoting.
  std::vector<std::string> list;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      list.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (zt::cli::split_command_text(quote(list)) != list) std::abort();
  return 0;
}
