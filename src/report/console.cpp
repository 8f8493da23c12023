#include "report/console.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

namespace zt::report {

namespace {
// Written out when this much is pending, also on a terminal within a long
// line, so that what is pending stays small whatever is printed.
constexpr size_t kBlock = size_t{64} * 1024;
}  // namespace

std::string format(std::string_view fmt, std::initializer_list<Arg> args, bool at_terminal) {
  return format(fmt, args.begin(), args.size(), at_terminal);
}

std::string printable_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string diff_name(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = end + 1;
  }
  return out;
}

std::string diff_path(std::string_view prefix, std::string_view path) {
  std::string plain(prefix);
  plain.append(diff_name(path));
  const auto needs_quotes = [](unsigned char u) {
    return u < 0x20 || u == '"' || u == '\\' || u >= 0x7F;
  };
  bool quote = false;
  for (char c : plain) quote = quote || needs_quotes(static_cast<unsigned char>(c));
  if (!quote) return plain;
  std::string out = "\"";
  for (char c : plain) {
    const auto u = static_cast<unsigned char>(c);
    switch (u) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (needs_quotes(u)) {
          const char octal[] = {'\\', static_cast<char>('0' + (u >> 6)),
                                static_cast<char>('0' + ((u >> 3) & 7)),
                                static_cast<char>('0' + (u & 7))};
          out.append(octal, sizeof octal);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool diff_path_ends_with_tab(std::string_view path) {
  return path.find(' ') != std::string_view::npos;
}

namespace {

// One value of a format into `sink`, as expand() gives it.
template <class Sink>
void expand_value(const Arg& a, bool at_terminal, Sink& sink) {
  switch (a.kind) {
    case Arg::Kind::text:
      if (a.is_name && at_terminal) {
        char chunk[256];
        for (size_t at = 0; at < a.text.size(); at += sizeof chunk) {
          const size_t n = std::min(sizeof chunk, a.text.size() - at);
          for (size_t k = 0; k < n; ++k) {
            const auto u = static_cast<unsigned char>(a.text[at + k]);
            chunk[k] = u < 0x20 || u == 0x7F ? '?' : a.text[at + k];
          }
          sink(std::string_view(chunk, n));
        }
      } else {
        sink(a.text);
      }
      break;
    case Arg::Kind::signed_number:
    case Arg::Kind::unsigned_number: {
      char digits[24];
      const auto r = a.kind == Arg::Kind::signed_number
                         ? std::to_chars(digits, digits + sizeof digits, a.s)
                         : std::to_chars(digits, digits + sizeof digits, a.u);
      sink(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
      break;
    }
    case Arg::Kind::character: sink(std::string_view(&a.c, 1)); break;
    case Arg::Kind::nothing: break;
  }
}

// Expands a format piece by piece into `sink` (each piece a string_view),
// asking for no memory of its own: a number is put together on the stack, a
// name shown at a terminal in chunks.
template <class Sink>
void expand(std::string_view fmt, const Arg* args, size_t count, bool at_terminal, Sink&& sink) {
  const Arg* next = args;
  const Arg* const end = args + count;
  size_t literal = 0;  // where the plain bytes not yet given to `sink` begin
  const auto plain_up_to = [&](size_t i) {
    if (i > literal) sink(fmt.substr(literal, i - literal));
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) continue;
    // The value's own kind says how it is printed; the conversion only
    // has to be one the formats use.
    const char conv = fmt[i + 1];
    size_t skip = 1;
    if (conv == 'l' && i + 2 < fmt.size() && fmt[i + 2] == 'u') {
      skip = 2;
    } else if (conv == '%') {
      plain_up_to(i + 1);
      literal = i + 2;
      ++i;
      continue;
    } else if (conv != 's' && conv != 'd' && conv != 'c') {
      continue;
    }
    plain_up_to(i);
    i += skip;
    literal = i + 1;
    if (next == end) continue;  // a format without its value prints nothing for it
    expand_value(*next++, at_terminal, sink);
  }
  plain_up_to(fmt.size());
}

}  // namespace

std::string format(std::string_view fmt, const Arg* args, size_t count, bool at_terminal) {
  std::string out;
  out.reserve(fmt.size() + 64);
  expand(fmt, args, count, at_terminal, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

Console::Console(platform::Host& host, Channel channel)
    : host_(host),
      channel_(channel),
      terminal_(channel == Channel::standard_output ? host.stdout_is_terminal()
                                                    : host.stderr_is_terminal()),
      line_buffered_(channel == Channel::standard_output && terminal_) {}

void Console::print(std::string_view fmt, std::initializer_list<Arg> args) {
  put(fmt, args.begin(), args.size());
}

void Console::error(std::string_view fmt, std::initializer_list<Arg> args) {
  error(fmt, args.begin(), args.size());
}

void Console::error(std::string_view fmt, const Arg* args, size_t count) {
  error_printed_ = true;
  put(fmt, args, count);
}

void Console::put(std::string_view fmt, const Arg* args, size_t count) {
  std::string text;
  try {
    text = format(fmt, args, count, terminal_);
  } catch (const std::bad_alloc&) {
    // Held output must keep its place behind the files before it: the
    // caller takes the refusal.
    if (capture_ != nullptr) throw;
    flush();
    expand(fmt, args, count, terminal_, [this](std::string_view piece) { write_out(piece); });
    return;
  }
  emit(text);
}

void Console::emit(std::string_view text) {
  if (capture_ != nullptr) {
    capture_->append(text);
    return;
  }
  write(text);
}

void Console::write(std::string_view text) {
  try {
    pending_.append(text);
  } catch (const std::bad_alloc&) {
    // No room to hold it: out now, behind what was pending.
    flush();
    write_out(text);
    return;
  }
  if (channel_ == Channel::standard_error || pending_.size() >= kBlock ||
      (line_buffered_ && text.find('\n') != std::string_view::npos))
    flush();
}

void Console::flush() {
  if (pending_.empty()) return;
  write_out(pending_);
  pending_.clear();
}

void Console::write_out(std::string_view text) {
  if (text.empty()) return;
  ssize_t w = channel_ == Channel::standard_error ? host_.write_stderr(text.data(), text.size())
                                                  : host_.write_stdout(text.data(), text.size());
  if (w < 0 && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

}  // namespace zt::report
