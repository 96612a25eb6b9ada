#include "korvan/wire/KRStompDecoder.h"

#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRNameIndex.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {

namespace {

// Bytes of the UTF-8 sequence that Lead starts; 1 for a byte that cannot start one, so a
// malformed text still advances.
std::size_t Utf8SequenceLength(unsigned char lead) noexcept {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// The first character of Text: its bytes, never running past the end.
std::string_view FirstCharacter(std::string_view text) noexcept {
  return text.substr(0, Utf8SequenceLength(static_cast<unsigned char>(text.front())));
}

// The Unicode code point of Character, or its first byte when it is not well-formed UTF-8.
unsigned CodePoint(std::string_view character) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
  switch (character.size()) {
    case 2:
      if ((byte(1) & 0xC0) == 0x80) return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
      break;
    case 3:
      if ((byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
      }
      break;
    case 4:
      if ((byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80 && (byte(3) & 0xC0) == 0x80) {
        return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
               (byte(3) & 0x3Fu);
      }
      break;
    default:
      break;
  }
  return byte(0);
}

[[noreturn]] void RaiseUnknownFrameType(std::string_view headerText) {
  std::string message = SUnknownFrameType;
  message += std::to_string(CodePoint(FirstCharacter(headerText)));
  message += "\r\n";
  message += SFrameHeader;
  message += "\r\n";
  message += headerText;
  throw EKRStompError(message);
}

[[noreturn]] void RaiseEmptyHeaderName(std::string_view line) {
  throw EKRStompError(Format(SEmptyHeaderName, std::string(line).c_str()));
}

// The LFs in [First, Last).
std::size_t CountLines(const char* first, const char* last) noexcept {
  std::size_t count = 0;
  while (first < last) {
    const auto* lineFeed = static_cast<const char*>(
        std::memchr(first, LINE_SEP, static_cast<std::size_t>(last - first)));
    if (lineFeed == nullptr) break;
    ++count;
    first = lineFeed + 1;
  }
  return count;
}

}  // namespace

std::string UnescapeHeader(std::string_view text, bool isConnectedFrame, TStompVersion version) {
  if (version < 2) return std::string(text);
  std::size_t backslash = text.find(ESCAPE_CHAR);
  if (backslash == std::string_view::npos) return std::string(text);

  std::string output;
  output.reserve(text.size());
  std::size_t runStart = 0;
  while (backslash != std::string_view::npos) {
    output.append(text.substr(runStart, backslash - runStart));
    // A backslash that ends the text has nothing to escape and is dropped.
    if (backslash + 1 == text.size()) return output;
    const char next = text[backslash + 1];
    runStart = backslash + 2;
    if (next == ESCAPE_CHAR) {
      output.push_back(ESCAPE_CHAR);
    } else if (isConnectedFrame) {
      // CONNECT goes out with raw LF, colon and CR, and brokers answer CONNECTED the same way.
      output.push_back(ESCAPE_CHAR);
      output.push_back(next);
    } else if (next == 'c') {
      output.push_back(HEADER_SEP);
    } else if (next == 'n') {
      output.push_back(LINE_SEP);
    } else if (next == 'r' && version >= 3) {
      output.push_back('\r');
    } else if (next == 'r') {
      throw EKRStompError(SUnsupportedEscapeR);
    } else {
      const std::string character(FirstCharacter(text.substr(backslash + 1)));
      throw EKRStompError(Format(SUnsupportedEscape, character.c_str()));
    }
    backslash = text.find(ESCAPE_CHAR, runStart);
  }
  output.append(text.substr(runStart));
  return output;
}

std::shared_ptr<IStompFrame> TKRStompDecoder::Decode(std::string_view headerText,
                                                     TStompVersion version) {
  KR_ASSERT(version != 0, "STOMP version set");
  const std::size_t size = headerText.size();
  KR_ASSERT(size >= 2 && headerText[size - 1] == LINE_SEP && headerText[size - 2] == LINE_SEP,
            "header text ends with an empty line");

  // Brokers send only these four frames to a client; the rest of the first line is not compared.
  std::string_view command;
  switch (headerText.front()) {
    case 'C':
      command = "CONNECTED";
      break;
    case 'E':
      command = "ERROR";
      break;
    case 'M':
      command = "MESSAGE";
      break;
    case 'R':
      command = "RECEIPT";
      break;
    default:
      RaiseUnknownFrameType(headerText);
  }
  const bool isConnectedFrame = headerText.front() == 'C';
  auto frame = std::make_shared<TKRStompFrame>(std::string(command));

  // The empty line's LF is never scanned, so every scanned line ends with its own LF.
  const std::size_t end = size - 1;
  std::size_t lineStart = command.size() + 1;
  if (lineStart >= end) return frame;

  const char* const text = headerText.data();
  const std::size_t lineCount = CountLines(text + lineStart, text + end);
  // The items in wire order except those that went to the front. The room for every line keeps
  // the items in place, so the index may point at their names.
  std::vector<TStompHeaderItem> items;
  items.reserve(lineCount);
  // The items that went to the front, in the order they went there.
  std::vector<TStompHeaderItem> front;
  // For each name met so far, whether the first item of that name in list order has an empty
  // value: all the AddHeader rule needs to know.
  TKRNameIndex<bool> firstValueEmpty(lineCount);
  bool namesDistinct = true;
  while (lineStart < end) {
    const auto* lineFeed =
        static_cast<const char*>(std::memchr(text + lineStart, LINE_SEP, end - lineStart));
    const auto lineEnd = static_cast<std::size_t>(lineFeed - text);
    const std::string_view line = headerText.substr(lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(HEADER_SEP);
    // Taking such a line as a value of the previous header would let a malformed frame slip a
    // value in under another name, so it is refused.
    if (colon == std::string_view::npos) {
      throw EKRStompError(Format(SHeaderLineWithoutColon, std::string(line).c_str()));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    // From STOMP 1.1 on, a colon inside a value must arrive escaped.
    if (version >= 2 && value.find(HEADER_SEP) != std::string_view::npos) {
      throw EKRStompError(Format(SInvalidHeaderOctet, static_cast<int>(HEADER_SEP)));
    }
    if (name.empty()) RaiseEmptyHeaderName(line);
    TStompHeaderItem item;
    item.Value = UnescapeHeader(value, isConnectedFrame, version);
    item.Name = UnescapeHeader(name, isConnectedFrame, version);
    // A lone trailing backslash unescapes to nothing.
    if (item.Name.empty()) RaiseEmptyHeaderName(line);

    // The AddHeader rule: a name whose first item in list order has a value goes to the front
    // and becomes that first item; otherwise the item is appended.
    const bool valueEmpty = item.Value.empty();
    bool* const firstEmpty = firstValueEmpty.Find(item.Name);
    if (firstEmpty == nullptr) {
      items.push_back(std::move(item));
      firstValueEmpty.Add(items.back().Name, valueEmpty);
    } else if (*firstEmpty) {
      namesDistinct = false;
      items.push_back(std::move(item));
    } else {
      namesDistinct = false;
      front.push_back(std::move(item));
      *firstEmpty = valueEmpty;
    }
    lineStart = lineEnd + 1;
  }

  if (!front.empty()) {
    std::vector<TStompHeaderItem> ordered;
    ordered.reserve(front.size() + items.size());
    std::move(front.rbegin(), front.rend(), std::back_inserter(ordered));
    std::move(items.begin(), items.end(), std::back_inserter(ordered));
    items = std::move(ordered);
  }
  frame->SetHeaders(TStompHeaders(std::move(items), namesDistinct));
  return frame;
}

}  // namespace korvan
