#pragma once
// How the korvan tool prints a received message: as text (the body, optionally after its header
// fields and properties) or as one JSON object on one line. Functions of their input only, usable
// from any thread (a message itself is used by one thread at a time).
//
// A JSON line holds "destination" ("queue:NAME", "topic:NAME", "temp-queue:NAME",
// "temp-topic:NAME"), "kind" (text, bytes, map, object), the body ("text"; for bytes "size" and
// "text" when the bytes are UTF-8, "base64" otherwise; for a map "map"), "message-id",
// "persistent", "priority", "redelivered", "timestamp" and "expires" (milliseconds since 1970,
// 0 when not set), "correlation-id", "type" and "reply-to" when set, and "properties" (every
// property as a string, in arrival order).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/context/KRConnectionFactory.h"

namespace korvan::cli {

/// A date-time as milliseconds since 1970-01-01 UTC; 0 for 0 (not set).
[[nodiscard]] int64_t UnixMilliseconds(TDateTime value) noexcept;

/// "queue:NAME" and the like; empty for nullptr.
[[nodiscard]] std::string DestinationText(const std::shared_ptr<IDestination>& destination);

/// One JSON object without a line break.
[[nodiscard]] std::string MessageJsonLine(const IMessage& message);

/// The body and a line break; with Headers, the header fields and properties first, one
/// "name: value" line each, then an empty line, the body, and an empty line after it.
[[nodiscard]] std::string MessageText(const IMessage& message, bool headers);

}  // namespace korvan::cli
