#include "korvan/platform/KRUtf8.h"

#include <cstdint>
#include <cstring>

namespace korvan {
namespace {

constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at Pos, or 0 when it is ill-formed; then
// Bad receives the length of its maximal ill-formed subpart (at least 1), which is what one
// U+FFFD stands for. The ranges of the second byte exclude overlong forms, UTF-16 surrogates
// and code points above U+10FFFF.
std::size_t SequenceLength(std::string_view text, std::size_t pos, std::size_t& bad) noexcept {
  const auto lead = static_cast<uint8_t>(text[pos]);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t trail = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (pos + i >= text.size()) return 0;
    const auto byte = static_cast<uint8_t>(text[pos + i]);
    if (byte < low || byte > high) return 0;
    low = 0x80;
    high = 0xBF;
    bad = i + 1;
  }
  return trail + 1;
}

// Index of the first byte of the first ill-formed sequence, or the text's size.
std::size_t FirstInvalid(std::string_view text) noexcept {
  std::size_t pos = 0;
  std::size_t bad = 0;
  while (pos < text.size()) {
    // Wire text is mostly ASCII: skip it eight bytes at a time.
    uint64_t word = 0;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = SequenceLength(text, pos, bad);
    if (length == 0) return pos;
    pos += length;
  }
  return pos;
}

// The character of a UTF-16 surrogate pair written as two three-byte sequences (ED A0-AF xx,
// ED B0-BF xx: "CESU-8", the form Java's modified UTF-8 gives a character above U+FFFF) at Pos,
// as four-byte UTF-8 appended to Output; false, nothing appended, when no such pair is there.
bool AppendSurrogatePair(std::string_view text, std::size_t pos, std::string& output) {
  if (text.size() - pos < 6) return false;
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const auto trail = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  if (byte(0) != 0xED || byte(1) < 0xA0 || byte(1) > 0xAF || !trail(byte(2))) return false;
  if (byte(3) != 0xED || byte(4) < 0xB0 || byte(4) > 0xBF || !trail(byte(5))) return false;
  const uint32_t high = ((byte(1) & 0x0Fu) << 6) | (byte(2) & 0x3Fu);
  const uint32_t low = ((byte(4) & 0x0Fu) << 6) | (byte(5) & 0x3Fu);
  const uint32_t code = 0x10000 + ((high << 10) | low);
  output.push_back(static_cast<char>(0xF0 | (code >> 18)));
  output.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
  output.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
  output.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  return true;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) noexcept {
  std::size_t bad = 0;
  return SequenceLength(text, pos, bad);
}

bool IsValidUtf8(std::string_view text) noexcept { return FirstInvalid(text) == text.size(); }

std::string ReplaceInvalidUtf8(std::string text) {
  std::size_t pos = FirstInvalid(text);
  if (pos == text.size()) return text;
  std::string result(text, 0, pos);
  result.reserve(text.size() + 2);
  std::size_t bad = 0;
  while (pos < text.size()) {
    const std::size_t length = SequenceLength(text, pos, bad);
    if (length == 0 && AppendSurrogatePair(text, pos, result)) {
      pos += 6;
    } else if (length == 0) {
      result += ReplacementCharacter;
      pos += bad;
    } else {
      result.append(text, pos, length);
      pos += length;
    }
  }
  return result;
}

}  // namespace korvan
