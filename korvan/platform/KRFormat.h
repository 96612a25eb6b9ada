#pragma once
// printf-style formatting of the library's message texts. Usable from any thread.

#include <string>

namespace korvan {

/// Formats like std::snprintf; %s takes a const char*. Fills the library's fixed error texts.
/// \ingroup errors
[[nodiscard]] std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvan
