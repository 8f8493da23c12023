// The name matcher of a pattern's last component, against a memoised
// recursive matcher written from the rules: '*' any run, '?' one byte, every
// other byte itself, ASCII letters without regard to case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/wildcard.h"

namespace {

unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

struct Reference {
  std::string_view p, n;
  std::vector<signed char> memo;  // -1 unknown, else the answer
  Reference(std::string_view pat, std::string_view name)
      : p(pat), n(name), memo((pat.size() + 1) * (name.size() + 1), -1) {}

  bool match(size_t pi, size_t ni) {
    signed char& m = memo[pi * (n.size() + 1) + ni];
    if (m >= 0) return m != 0;
    bool r;
    if (pi == p.size())
      r = ni == n.size();
    else if (p[pi] == '*')
      r = match(pi + 1, ni) || (ni < n.size() && match(pi, ni + 1));
    else if (ni == n.size())
      r = false;
    else if (p[pi] == '?' || fold(p[pi]) == fold(n[ni]))
      r = match(pi + 1, ni + 1);
    else
      r = false;
    m = r ? 1 : 0;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 600) return 0;  // the reference's memo is quadratic
  size_t cut = data[0] % size;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  if (cut > all.size()) cut = all.size();
  std::string_view pattern = all.substr(0, cut);
  std::string_view name = all.substr(cut);
  Reference ref(pattern, name);
  if (zt::engine::wildcard_match(pattern, name) != ref.match(0, 0)) std::abort();
  return 0;
}
