#pragma once
// Repair of UTF-8 text that arrives from the wire. Usable from any thread.

#include <string>
#include <string_view>

namespace korvan {

/// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view text) noexcept;

/// Returns Text with every ill-formed sequence replaced by U+FFFD (EF BF BD), one replacement per
/// maximal ill-formed subpart as Unicode recommends. Valid text is returned as it came, uncopied.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string text);

}  // namespace korvan
