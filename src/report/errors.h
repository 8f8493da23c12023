// Error numbers and their texts, as the user reads them in error lines.
#pragma once

#include <string_view>

namespace zt::report {

// The number (-1 or 1 to 15) that a system errno maps onto.
int error_number(int errnum);

// The text of an error number; any number outside 0 to 15 is "unknown error".
std::string_view error_text(int number);

}  // namespace zt::report
