#pragma once
// The platform's text-to-integer conversions: plain decimal with an optional sign, nothing else
// (no blanks, no hexadecimal), the whole text consumed and the value in range. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan {

[[nodiscard]] bool TryStrToInt(std::string_view text, int32_t& value) noexcept;
[[nodiscard]] bool TryStrToInt64(std::string_view text, int64_t& value) noexcept;

/// A decimal floating-point number as std::from_chars reads one ("1.5", "-2e-3", "1.0E10"),
/// or Java's "NaN", "Infinity" and "-Infinity", with an optional sign as the integers take one;
/// the whole text consumed and the value in the range of a double. No blanks, no hexadecimal.
[[nodiscard]] bool TryStrToDouble(std::string_view text, double& value) noexcept;

/// Value as the shortest decimal text that reads back to the same double ("0.1", "1e+20"),
/// and NaN and the infinities as Java writes them, so that Java's Double.parseDouble reads
/// every result.
[[nodiscard]] std::string DoubleToText(double value);

/// The converted text, or Default when it does not convert completely.
[[nodiscard]] int32_t StrToIntDef(std::string_view text, int32_t defaultValue) noexcept;
[[nodiscard]] int64_t StrToInt64Def(std::string_view text, int64_t defaultValue) noexcept;
[[nodiscard]] double StrToDoubleDef(std::string_view text, double defaultValue) noexcept;

}  // namespace korvan
