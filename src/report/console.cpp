#include "report/console.h"

#include <cerrno>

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

std::string format(std::string_view fmt, const Arg* args, size_t count, bool at_terminal) {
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
      case Arg::Kind::text:
        if (a.is_name && at_terminal)
          out.append(printable_name(a.text));
        else
          out.append(a.text);
        break;
      case Arg::Kind::signed_number: out.append(std::to_string(a.s)); break;
      case Arg::Kind::unsigned_number: out.append(std::to_string(a.u)); break;
      case Arg::Kind::character: out.push_back(a.c); break;
      case Arg::Kind::nothing: break;
    }
  }
  return out;
}

Console::Console(platform::Host& host, Channel channel)
    : host_(host),
      channel_(channel),
      terminal_(channel == Channel::standard_output ? host.stdout_is_terminal()
                                                    : host.stderr_is_terminal()),
      line_buffered_(channel == Channel::standard_output && terminal_) {}

void Console::print(std::string_view fmt, std::initializer_list<Arg> args) {
  emit(format(fmt, args, terminal_));
}

void Console::error(std::string_view fmt, std::initializer_list<Arg> args) {
  error(fmt, args.begin(), args.size());
}

void Console::error(std::string_view fmt, const Arg* args, size_t count) {
  error_printed_ = true;
  emit(format(fmt, args, count, terminal_));
}

void Console::emit(std::string_view text) {
  if (capture_ != nullptr) {
    capture_->append(text);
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
                  ? host_.write_stderr(pending_.data(), pending_.size())
                  : host_.write_stdout(pending_.data(), pending_.size());
  if (w < 0 && write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
  pending_.clear();
}

}  // namespace zt::report
