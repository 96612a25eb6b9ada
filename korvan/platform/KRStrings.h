#pragma once
// The library's message texts, each defined once. Placeholders are printf-style and filled with
// Format (KRFormat.h). Tests compare whole texts against these.

namespace korvan {

// Platform
inline constexpr char SAssertionFailure[] = "Assertion failure: %s (%s, line %d)";
inline constexpr char SArgumentOutOfRange[] = "Argument out of range";
inline constexpr char SRangeError[] = "Range check error";
inline constexpr char SIntOverflow[] = "Integer overflow";

// Frames and their wire format
inline constexpr char SHeaderNameMustNotBeEmpty[] = "Header name must not be empty";
inline constexpr char SUnknownFrameType[] =
    "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #";
inline constexpr char SFrameHeader[] = "Frame header: ";
inline constexpr char SInvalidHeaderOctet[] = "The STOMP header contains an invalid value: octet %d";
inline constexpr char SUnsupportedEscapeR[] = "Unsupported escape sequence \\r";
inline constexpr char SUnsupportedEscape[] = "Unsupported escape sequence \\%s";
inline constexpr char SHeaderLineWithoutColon[] = "The STOMP header line contains no colon: %s";

// Threads
inline constexpr char SCannotTerminateAndWaitFor[] =
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads";

// URLs and options
inline constexpr char SUnknownOption[] = "Connection URL contains unknown option: %s";

// Messages and destinations
inline constexpr char SFeatureNotImplemented[] = "Feature not implemented";

}  // namespace korvan
