/*
 * Builds a whole outgoing frame as one string, turning header bytes that would break the line
 * format into backslash escapes chosen by STOMP version and command. A lookup table per rule set
 * drives two passes: the first counts escapes to size the output, the second copies runs of plain
 * bytes and writes the escapes between them. A null table means no escaping, and a count of zero
 * must go with it. The time conversions at the end are independent of the framing.
 */
#include "korvan/wire/KRStompEncoder.h"

#include <array>
#include <cmath>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {

namespace {

// For each byte, the letter that follows the backslash of its escape, or 0 when the byte goes out
// as it is.
using TEscapeTable = std::array<char, 256>;

constexpr TEscapeTable MakeEscapeTable(bool lfAndColon, bool cr) {
  TEscapeTable table{};
  table[static_cast<unsigned char>(ESCAPE_CHAR)] = ESCAPE_CHAR;
  if (lfAndColon) {
    table[static_cast<unsigned char>(LINE_SEP)] = 'n';
    table[static_cast<unsigned char>(HEADER_SEP)] = 'c';
  }
  // At STOMP 1.1 a CR goes out raw, because \r is defined only from 1.2 on and UnescapeHeader
  // rejects it below that.
  if (cr) table['\r'] = 'r';
  return table;
}

constexpr TEscapeTable Stomp11Escapes = MakeEscapeTable(true, false);
constexpr TEscapeTable Stomp12Escapes = MakeEscapeTable(true, true);
// Brokers read CONNECT headers (passwords above all) raw apart from the doubled backslash, and
// CONNECTED is decoded the same way.
constexpr TEscapeTable ConnectEscapes = MakeEscapeTable(false, false);

// Null when the version has no escaping (STOMP 1.0).
const TEscapeTable* EscapeTableFor(bool isConnectFrame, TStompVersion version) noexcept {
  // Version 1 is STOMP 1.0, 2 is 1.1, and 3 or higher is 1.2. This test comes first, so even a
  // CONNECT frame goes out unescaped at 1.0.
  if (version < 2) return nullptr;
  if (isConnectFrame) return &ConnectEscapes;
  return version >= 3 ? &Stomp12Escapes : &Stomp11Escapes;
}

std::size_t CountEscapes(std::string_view bytes, const TEscapeTable* table) noexcept {
  if (table == nullptr) return 0;
  std::size_t count = 0;
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. Each
  // hit adds one output byte, since one byte becomes two.
  for (const char c : bytes) count += (*table)[static_cast<unsigned char>(c)] != 0 ? 1 : 0;
  return count;
}

// Output must already have room; EncodeFrame sizes it once for the whole frame.
void AppendEscaped(std::string& output, std::string_view bytes, const TEscapeTable* table,
                   std::size_t escapes) {
  // This exit also covers the null table, which the loop below would dereference.
  if (escapes == 0) {
    output.append(bytes);
    return;
  }
  // For "a:b" the loop appends "a", then \c, and moves runStart to 2; the last append adds "b".
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char letter = (*table)[static_cast<unsigned char>(bytes[i])];
    if (letter == 0) continue;
    output.append(bytes.data() + runStart, i - runStart);
    output.push_back(ESCAPE_CHAR);
    output.push_back(letter);
    runStart = i + 1;
  }
  output.append(bytes.data() + runStart, bytes.size() - runStart);
}

constexpr double MillisecondsPerDay = 86400000.0;
// 2^63: the first double above the int64 range.
constexpr double Int64Limit = 9223372036854775808.0;

}  // namespace

std::string EscapeHeader(std::string_view bytes, bool isConnectFrame, TStompVersion version) {
  const TEscapeTable* table = EscapeTableFor(isConnectFrame, version);
  const std::size_t escapes = CountEscapes(bytes, table);
  std::string output;
  output.reserve(bytes.size() + escapes);
  AppendEscaped(output, bytes, table, escapes);
  return output;
}

void AppendHeaderLine(std::string& output, std::string_view name, std::string_view value,
                      TStompVersion version) {
  const TEscapeTable* table = EscapeTableFor(false, version);
  const std::size_t nameEscapes = CountEscapes(name, table);
  const std::size_t valueEscapes = CountEscapes(value, table);
  output.reserve(output.size() + name.size() + value.size() + nameEscapes + valueEscapes + 2);
  AppendEscaped(output, name, table, nameEscapes);
  output.push_back(HEADER_SEP);
  AppendEscaped(output, value, table, valueEscapes);
  output.push_back(LINE_SEP);
}

std::string EncodeFrame(const IStompFrame& frame, TStompVersion version) {
  return EncodeFrame(frame, frame.GetBody(), version);
}

std::string EncodeFrame(const IStompFrame& frame, std::string_view body, TStompVersion version) {
  const std::string& command = frame.GetCommand();
  const bool isConnectFrame = command == "CONNECT";
  const TEscapeTable* table = EscapeTableFor(isConnectFrame, version);
  const TStompHeaders& headers = frame.GetHeaders();

  // Escapes are counted first so the output is allocated exactly once.
  std::size_t size = command.size() + 1;
  std::size_t escapes = 0;
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const TStompHeaderItem& item = headers[i];
    escapes += CountEscapes(item.Name, table) + CountEscapes(item.Value, table);
    size += item.Name.size() + 1 + item.Value.size() + 1;
  }
  // SEND with destination:/queue/a and body "hello" gives 5 + 21 + 0 + 1 + 5 + 1 = 33 bytes.
  size += escapes + 1 + body.size() + 1;

  std::string output;
  output.reserve(size);
  output.append(command);
  output.push_back(LINE_SEP);
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const TStompHeaderItem& item = headers[i];
    // The total covers all headers, so a frame without escapes skips the second count.
    if (escapes == 0) {
      output.append(item.Name);
      output.push_back(HEADER_SEP);
      output.append(item.Value);
    } else {
      AppendEscaped(output, item.Name, table, CountEscapes(item.Name, table));
      output.push_back(HEADER_SEP);
      AppendEscaped(output, item.Value, table, CountEscapes(item.Value, table));
    }
    output.push_back(LINE_SEP);
  }
  output.push_back(LINE_SEP);
  // The body is never escaped, so one containing NUL needs a content-length header from the caller
  // for its reader to find the end.
  output.append(body);
  output.push_back(END_SEP);
  return output;
}

std::string EncodeFrame(const std::shared_ptr<IStompFrame>& frame, TStompVersion version) {
  KR_ASSERT(frame != nullptr, "frame assigned");
  return EncodeFrame(*frame, version);
}

TDateTime JavaTimeToDateTime(int64_t millis) noexcept {
  return UnixDateDelta + static_cast<double>(millis) / MillisecondsPerDay;
}

int64_t DateTimeToJavaTime(TDateTime value) {
  const double exactMillis = (value - UnixDateDelta) * MillisecondsPerDay;
  // NaN must be stopped here: it compares false in both range tests below and would reach the
  // cast, which is undefined for it.
  if (!std::isfinite(exactMillis)) throw EIntOverflow(SIntOverflow);
  // remainder() rounds its quotient half to even whatever the current rounding mode.
  const double millis = exactMillis - std::remainder(exactMillis, 1.0);
  // The bounds differ because -2^63 fits in int64_t and 2^63 does not.
  if (millis < -Int64Limit || millis >= Int64Limit) throw EIntOverflow(SIntOverflow);
  return static_cast<int64_t>(millis);
}

}  // namespace korvan
