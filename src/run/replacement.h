// What a run replaces, and with what: the command line decodes the two
// strings once, and zt and zt-preview share the value.
#pragma once

#include <string>
#include <string_view>

namespace zt {

inline constexpr size_t kStringMax = 256;

struct Replacement {
  std::string old_bytes;  // the search string, decoded
  std::string new_bytes;  // what each occurrence becomes: empty when deleting
  bool deletes = false;   // the replacement argument is exactly the byte 0x04

  // The replacement argument that deletes.
  static bool deletes_with(std::string_view argument) { return argument == "\x04"; }
};

}  // namespace zt
