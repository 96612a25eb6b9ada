/*
 * Trims by narrowing the caller's view, without copying, and folds ASCII case byte by byte,
 * independent of the locale.
 */
#include "korvan/platform/KRText.h"

namespace korvan {

namespace {

constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && IsBlankChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankChar(text.back())) text.remove_suffix(1);
  // Still points into the caller's bytes, which must outlive it.
  return text;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // Folding maps one byte to one byte, so different lengths cannot match, and one index serves
  // both.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace korvan
