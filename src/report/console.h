// The output channel: every message of the command goes to standard output
// through `Console::print`, one formatted print per message. The preview also
// has one on standard error for its diagnostics.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zt::report {

// One value of a formatted print. The formats use only %s, %d, %lu and %c.
struct Arg {
  enum class Kind { text, signed_number, unsigned_number, character, nothing };
  Kind kind;
  std::string_view text;
  int64_t s = 0;
  uint64_t u = 0;
  char c = 0;
  // A name from the disk (a file's path, a pattern): at a terminal each of
  // its control bytes shows as '?', so that no name can move the cursor,
  // retitle the window or forge a line.
  bool is_name = false;

  Arg(std::string_view t) : kind(Kind::text), text(t) {}
  Arg(const std::string& t) : kind(Kind::text), text(t) {}
  Arg(const char* t) : kind(Kind::text), text(t) {}
  static Arg number(int64_t v) {
    Arg a("");
    a.kind = Kind::signed_number;
    a.s = v;
    return a;
  }
  static Arg count(uint64_t v) {
    Arg a("");
    a.kind = Kind::unsigned_number;
    a.u = v;
    return a;
  }
  static Arg character(char v) {
    Arg a("");
    a.kind = Kind::character;
    a.c = v;
    return a;
  }
  static Arg name(std::string_view t) {
    Arg a(t);
    a.is_name = true;
    return a;
  }
  // For a %c whose character is missing: prints nothing.
  static Arg none() {
    Arg a("");
    a.kind = Kind::nothing;
    return a;
  }
};

// Expands a format; exposed for tests. `at_terminal`: names show their
// control bytes as '?'.
std::string format(std::string_view fmt, std::initializer_list<Arg> args, bool at_terminal = false);
std::string format(std::string_view fmt, const Arg* args, size_t count, bool at_terminal = false);

// A name as a terminal shows it: each control byte (0x00-0x1F, 0x7F) as '?'.
std::string printable_name(std::string_view name);

// A path as a diff names it: the file it names, without the "./" of a path
// relative to the current directory, repeated '/', "." components or a
// leading '/' (a diff's names are relative to where it applies).
std::string diff_name(std::string_view path);

// A path in a diff's `---`/`+++` line, `prefix` ("a/" or "b/") in front of its
// diff_name, as git writes it: as it is, or, where it holds a control byte, a
// double quote, a backslash or a byte above 0x7E, the whole in double quotes
// with C escapes (\a \b \t \n \v \f \r \" \\, and \ooo for the other bytes).
// A blank alone is no reason to quote; see diff_path_ends_with_tab.
std::string diff_path(std::string_view prefix, std::string_view path);

// Whether the `---`/`+++` line of `path` ends its name with a tab, as git
// ends it for a name that holds a blank: GNU patch takes the name up to the
// tab, where it would otherwise stop at the first blank.
bool diff_path_ends_with_tab(std::string_view path);

// Outside a capture, printing never asks for memory it cannot have: a
// message that finds none to be put together in, or to be held in, is
// written out at once, piece by piece, behind what was pending.
class Console {
 public:
  enum class Channel {
    standard_output,  // line-buffered on a terminal, else written out every 64 KiB
    standard_error,   // written out at every print
  };

  explicit Console(platform::Host& host, Channel channel = Channel::standard_output);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void print(std::string_view fmt, std::initializer_list<Arg> args = {});
  // Bytes as they are, no conversion expanded (the preview's copies of a
  // file's lines).
  void print_bytes(std::string_view bytes) { emit(bytes); }
  // An error line: printed like any message, and it makes the exit status 1.
  void error(std::string_view fmt, std::initializer_list<Arg> args = {});
  void error(std::string_view fmt, const Arg* args, size_t count);
  // Writes out everything pending. A failed write does not end anything (a
  // reader that went away must not end a run); it is only recorded.
  void flush();

  // From here on what is printed goes into `segment` instead of out, until
  // capture(nullptr): output that must wait for a file before it (the
  // committer keeps the segments and writes them out in order).
  void capture(std::string* segment) { capture_ = segment; }
  std::string* captured() const { return capture_; }
  // Bytes that were held, written out now.
  void write_held(std::string_view text) { write(text); }

  bool at_terminal() const { return terminal_; }
  bool error_printed() const { return error_printed_; }
  // The errno of the first write-out that failed, or 0.
  int write_error() const { return write_error_; }

 private:
  void put(std::string_view fmt, const Arg* args, size_t count);
  void emit(std::string_view text);
  void write(std::string_view text);
  // Straight to the channel, asking for no memory.
  void write_out(std::string_view text);

  platform::Host& host_;
  const Channel channel_;
  std::string* capture_ = nullptr;
  std::string pending_;
  bool terminal_;
  bool line_buffered_;
  bool error_printed_ = false;
  int write_error_ = 0;
};

}  // namespace zt::report
