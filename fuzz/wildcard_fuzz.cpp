// The name matcher of a pattern's last component against the reference
// matcher of the tests ('*' any run, '?' one byte, every other byte itself,
// ASCII letters without regard to case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oracles.h"
#include "search/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 600) return 0;  // the reference's memo is quadratic
  size_t cut = data[0] % size;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  if (cut > all.size()) cut = all.size();
  std::string_view pattern = all.substr(0, cut);
  std::string_view name = all.substr(cut);
  if (zt::search::wildcard_match(pattern, name) !=
      zt::test::reference_wildcard_match(pattern, name))
    std::abort();
  return 0;
}
