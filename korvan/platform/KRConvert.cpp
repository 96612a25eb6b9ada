#include "korvan/platform/KRConvert.h"

#include <charconv>

namespace korvan {

namespace {

template <typename T>
bool TryParse(std::string_view text, T& value) noexcept {
  // from_chars takes a minus but not a plus sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  T parsed{};
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, parsed, 10);
  if (error != std::errc() || ptr != end || text.empty()) return false;
  value = parsed;
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) noexcept { return TryParse(text, value); }

bool TryStrToInt64(std::string_view text, int64_t& value) noexcept { return TryParse(text, value); }

int32_t StrToIntDef(std::string_view text, int32_t defaultValue) noexcept {
  int32_t value = 0;
  return TryParse(text, value) ? value : defaultValue;
}

}  // namespace korvan
