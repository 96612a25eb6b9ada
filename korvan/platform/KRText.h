#pragma once
// Small text helpers with the platform's notion of blanks: every byte up to ' ' (space and
// control characters). Bytes of UTF-8 sequences are never blanks. Usable from any thread.

#include <string>
#include <string_view>

namespace korvan {

[[nodiscard]] constexpr bool IsBlankChar(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ';
}

/// The text without leading and trailing blanks.
[[nodiscard]] std::string_view Trim(std::string_view text) noexcept;

/// True when the text is empty after trimming blanks.
[[nodiscard]] inline bool IsBlank(std::string_view text) noexcept { return Trim(text).empty(); }

/// ASCII letters in lower case; other bytes unchanged.
[[nodiscard]] std::string LowerCase(std::string_view text);

/// Equal when ASCII letters are compared without regard to case; other bytes exactly.
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

}  // namespace korvan
