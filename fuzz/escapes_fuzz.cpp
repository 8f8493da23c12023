// Decoding of the search and replacement strings, against a reference
// decoder: \x or \X and two hex digits give that byte (anything else after
// the x is refused, and shown); a backslash before any other character gives
// that character; a backslash at the very end stands for itself; more than
// 256 bytes are refused. The buffer lives alone on the heap, so that a write
// past its 256 bytes is caught by the address checker.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cli/escapes.h"
#include "oracles.h"

namespace {

using zt::cli::DecodeResult;

struct RefResult {
  DecodeResult::Status status = DecodeResult::Status::ok;
  std::string bytes;
  std::string bad_digits;
};

RefResult ref_decode(std::string_view a) {
  RefResult r;
  size_t i = 0;
  while (i < a.size()) {
    char byte = a[i];
    size_t step = 1;
    if (a[i] == '\\' && i + 1 < a.size()) {
      char next = a[i + 1];
      if (next == 'x' || next == 'X') {
        std::string_view digits = a.substr(i + 2, 2);
        int v = zt::test::reference_hex_pair(digits);
        if (v < 0) {
          r.status = DecodeResult::Status::bad_hex;
          r.bad_digits = std::string(digits);
          return r;
        }
        byte = static_cast<char>(v);
        step = 4;
      } else {
        byte = next;
        step = 2;
      }
    }
    if (r.bytes.size() == 256) {
      r.status = DecodeResult::Status::too_long;
      return r;
    }
    r.bytes += byte;
    i += step;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view arg(reinterpret_cast<const char*>(data), size);

  // The two-digit converter on the first 0 to 3 characters.
  for (size_t n = 0; n <= 3 && n <= size; ++n)
    if (zt::cli::hex_pair_value(arg.substr(0, n)) != zt::test::reference_hex_pair(arg.substr(0, n)))
      std::abort();

  auto buffer = std::make_unique<std::array<uint8_t, 256>>();
  buffer->fill(0);
  int length = -1;
  DecodeResult got = zt::cli::decode_escapes(arg, *buffer, length);
  RefResult want = ref_decode(arg);
  if (got.status != want.status) std::abort();
  if (length < 0 || length > 256) std::abort();
  if (static_cast<size_t>(length) != want.bytes.size()) std::abort();
  if (std::string_view(reinterpret_cast<const char*>(buffer->data()), want.bytes.size()) !=
      want.bytes)
    std::abort();
  // Nothing behind the decoded bytes is touched.
  for (size_t i = want.bytes.size(); i < buffer->size(); ++i)
    if ((*buffer)[i] != 0) std::abort();
  if (got.status == DecodeResult::Status::bad_hex && got.bad_digits != want.bad_digits)
    std::abort();
  return 0;
}
