/*
 * Decodes the old string, then the new one, stopping at the first that is refused, so at most one
 * error line is printed.
 */
#include "cli/replacement_args.h"

#include <array>
#include <cstdint>

#include "cli/escapes.h"

namespace zt::cli {

namespace {

bool decode_one(report::Console& console, const std::string& argument, const char* name,
                std::string* bytes) {
  std::array<uint8_t, kStringMax> buffer{};
  int length = 0;
  if (print_refusal(console, decode_escapes(argument, buffer, length), name)) return false;
  // Copied by length, so that a zero byte from `\x00` does not cut the string short.
  bytes->assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
  return true;
}

}  // namespace

bool decode_replacement(report::Console& console, const std::vector<std::string>& args,
                        Replacement* replacement) {
  if (!decode_one(console, args[1], "<old string>", &replacement->old_bytes) ||
      !decode_one(console, args[2], "<new string>", &replacement->new_bytes))
    return false;
  // Asked of the argument as typed, not of its decoded bytes.
  replacement->deletes = Replacement::deletes_with(args[2]);
  if (replacement->deletes) replacement->new_bytes.clear();
  return true;
}

}  // namespace zt::cli
