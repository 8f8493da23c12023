#include "report/console.h"

#include <cerrno>

namespace zt::report {

namespace {
// Written out when this much is pending, also on a terminal within a long
// line, so that what is pending stays small whatever is printed.
constexpr size_t kBlock = size_t{64} * 1024;
}  // namespace

std::string format(std::string_view fmt, std::initializer_list<Arg> args) {
  return format(fmt, args.begin(), args.size());
}

std::string format(std::string_view fmt, const Arg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 64);
  const Arg* next = args;
  const Arg* const end = args + count;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char ch = fmt[i];
    if (ch != '%' || i + 1 >= fmt.size()) {
      out.push_back(ch);
      continue;
    }
    // The value's own kind says how it is printed; the conversion only
    // has to be one the formats use.
    char conv = fmt[i + 1];
    size_t skip = 1;
    if (conv == 'l' && i + 2 < fmt.size() && fmt[i + 2] == 'u') {
      skip = 2;
    } else if (conv == '%') {
      out.push_back('%');
      ++i;
      continue;
    } else if (conv != 's' && conv != 'd' && conv != 'c') {
      out.push_back(ch);
      continue;
    }
    i += skip;
    if (next == end) continue;  // a format without its value prints nothing for it
    const Arg& a = *next++;
    switch (a.kind) {
      case Arg::Kind::text: out.append(a.text); break;
      case Arg::Kind::signed_number: out.append(std::to_string(a.s)); break;
      case Arg::Kind::unsigned_number: out.append(std::to_string(a.u)); break;
      case Arg::Kind::character: out.push_back(a.c); break;
      case Arg::Kind::nothing: break;
    }
  }
  return out;
}

Console::Console(platform::Platform& platform, Channel channel)
    : platform_(platform),
      channel_(channel),
      line_buffered_(channel == Channel::standard_output && platform.stdout_is_terminal()) {}

void Console::print(std::string_view fmt, std::initializer_list<Arg> args) {
  emit(format(fmt, args));
}

void Console::error(std::string_view fmt, std::initializer_list<Arg> args) {
  error(fmt, args.begin(), args.size());
}

void Console::error(std::string_view fmt, const Arg* args, size_t count) {
  error_printed_ = true;
  emit(format(fmt, args, count));
}

void Console::release_front() {
  if (held_.empty()) return;
  // The next segment, if any, still waits for its own file.
  std::string text = std::move(held_.front());
  held_.pop_front();
  write(text);
}

void Console::emit(std::string_view text) {
  if (!held_.empty() && !around_) {
    held_.back().append(text);
    return;
  }
  write(text);
}

void Console::write(std::string_view text) {
  pending_.append(text);
  if (channel_ == Channel::standard_error || pending_.size() >= kBlock ||
      (line_buffered_ && text.find('\n') != std::string_view::npos))
    flush();
}

void Console::flush() {
  if (pending_.empty()) return;
  ssize_t w = channel_ == Channel::standard_error
                  ? platform_.write_stderr(pending_.data(), pending_.size())
                  : platform_.write_stdout(pending_.data(), pending_.size());
  if (w < 0 && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
  pending_.clear();
}

}  // namespace zt::report
