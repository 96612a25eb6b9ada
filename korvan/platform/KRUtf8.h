#pragma once
// Repair of UTF-8 text that arrives from the wire. Usable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan {

/// The length of the well-formed UTF-8 sequence starting at Pos (1 for ASCII), or 0 when it is
/// ill-formed there. Pos must be inside Text.
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) noexcept;
/// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view text) noexcept;

/// Returns Text with every ill-formed sequence replaced by U+FFFD (EF BF BD), one replacement per
/// maximal ill-formed subpart as Unicode recommends, except that a UTF-16 surrogate pair written
/// as two three-byte sequences (a high surrogate ED A0-AF xx right before a low one ED B0-BF xx,
/// as Java writes a character above U+FFFF) becomes that character. Valid text is returned as it
/// came, uncopied.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string text);

}  // namespace korvan
