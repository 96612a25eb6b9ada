#pragma once
// Turns a frame into the exact bytes that go on the wire, and converts the Java millisecond
// times of the "timestamp" and "expires" headers. Pure functions: no state, no lock, any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/platform/KRClock.h"
#include "korvan/wire/KRStompInterfaces.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

/// The whole frame from the first command byte to the terminating NUL: command, LF, each header
/// as name ":" value LF in list order, LF, body, NUL. Headers are escaped for Version; nothing is
/// added (no "content-length"). The output is allocated once.
[[nodiscard]] std::string EncodeFrame(const IStompFrame& frame, TStompVersion version);

/// As above with Body in place of the frame's own body, so a body held elsewhere is copied only
/// into the output.
[[nodiscard]] std::string EncodeFrame(const IStompFrame& frame, std::string_view body,
                                      TStompVersion version);

/// As above; Frame must not be null (assertion).
[[nodiscard]] std::string EncodeFrame(const std::shared_ptr<IStompFrame>& frame,
                                      TStompVersion version);

/// Appends one header line of a frame other than CONNECT to Output: Name ":" Value LF, escaped
/// as EncodeFrame escapes them for Version. For encoding a frame straight into a buffer.
void AppendHeaderLine(std::string& output, std::string_view name, std::string_view value,
                      TStompVersion version);

/// Escaping of one UTF-8 header name or value: none at STOMP 1.0; backslash, LF and colon at 1.1;
/// CR too at 1.2; only the backslash in a CONNECT frame.
[[nodiscard]] std::string EscapeHeader(std::string_view bytes, bool isConnectFrame,
                                       TStompVersion version);

/// Milliseconds since 1970-01-01 UTC to a day-count date-time, milliseconds and all.
[[nodiscard]] TDateTime JavaTimeToDateTime(int64_t millis) noexcept;

/// A day-count date-time to milliseconds since 1970-01-01 UTC, rounded to the nearest
/// millisecond (halves to even): every JavaTimeToDateTime result converts back to its
/// milliseconds. Raises EIntOverflow when the result does not fit 64 bits.
[[nodiscard]] int64_t DateTimeToJavaTime(TDateTime value);

}  // namespace korvan
