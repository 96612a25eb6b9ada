#pragma once
// The platform's text-to-integer conversions: plain decimal with an optional sign, nothing else
// (no blanks, no hexadecimal), the whole text consumed and the value in range. Any thread.

#include <cstdint>
#include <string_view>

namespace korvan {

[[nodiscard]] bool TryStrToInt(std::string_view text, int32_t& value) noexcept;
[[nodiscard]] bool TryStrToInt64(std::string_view text, int64_t& value) noexcept;

/// The converted text, or Default when it does not convert completely.
[[nodiscard]] int32_t StrToIntDef(std::string_view text, int32_t defaultValue) noexcept;

}  // namespace korvan
