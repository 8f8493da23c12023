// The output channel: every message of the command goes to standard output
// through `Console::print`, one formatted print per message. The preview also
// has one on standard error for its diagnostics.
#pragma once

#include <cstdint>
#include <deque>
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
  // For a %c whose character is missing: prints nothing.
  static Arg none() {
    Arg a("");
    a.kind = Kind::nothing;
    return a;
  }
};

// Expands a format; exposed for tests.
std::string format(std::string_view fmt, std::initializer_list<Arg> args);
std::string format(std::string_view fmt, const Arg* args, size_t count);

class Console {
 public:
  enum class Channel {
    standard_output,  // line-buffered on a terminal, else written out every 64 KiB
    standard_error,   // written out at every print
  };

  explicit Console(platform::Platform& platform, Channel channel = Channel::standard_output);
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

  // Output that must wait for a file still being made durable: from hold()
  // on, what is printed goes into a new held segment, in order; the oldest
  // segment is written once the file before it is done (release_front).
  // Printing "around" the held segments puts the lines of the file being
  // done in their place, in front of them.
  void hold() { held_.emplace_back(); }
  void release_front();
  void drop_held() { held_.clear(); }
  void set_around(bool around) { around_ = around; }

  bool error_printed() const { return error_printed_; }
  // The errno of the first write-out that failed, or 0.
  int write_error() const { return write_error_; }

 private:
  void emit(std::string_view text);
  void write(std::string_view text);

  platform::Platform& platform_;
  const Channel channel_;
  std::deque<std::string> held_;
  bool around_ = false;
  std::string pending_;
  bool line_buffered_;
  bool error_printed_ = false;
  int write_error_ = 0;
};

}  // namespace zt::report
