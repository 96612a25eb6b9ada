/*
 * Turns one received message into the text that the tool prints, either a JSON object on one line
 * or plain text with optional headers. Both public printers first call BodyOf, which works out the
 * kind of message and extracts its body into a TBody, and then add the header fields they read
 * from the message themselves. DestinationText and UnixMilliseconds supply the destination and
 * time values for both forms. Nothing is kept between calls, so the output depends on the message
 * alone.
 */
#include "tools/KRCliFormat.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "korvan/messages/KRMapCodec.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan::cli {

namespace {

constexpr double MillisecondsPerDay = 86400000.0;

/// The body's kind and, for bytes, whether they print as text.
struct TBody {
  // Also the value printed as "kind", and both printers compare it with "map" to choose a branch.
  std::string Kind;
  std::string Text;
  bool IsText = false;
  // Filled for every bytes message, even one whose content was also copied to Text, because the
  // size is taken from here.
  std::string Bytes;
  bool IsBytes = false;
  // Stays a JSON null unless the message is a map message.
  nlohmann::ordered_json Map;
};

// The first cast that succeeds decides the kind. The map and object tests must stay ahead of the
// text test: a message that also implements ITextMessage would otherwise be reported as plain
// text.
TBody BodyOf(const IMessage& message) {
  TBody body;
  if (const auto* bytes = dynamic_cast<const IBytesMessage*>(&message)) {
    body.Kind = "bytes";
    body.Bytes = bytes->GetContent();
    body.IsBytes = true;
    // UTF-8 content sets both flags, so the printers can show it as text and still give its size.
    if (IsValidUtf8(body.Bytes)) {
      body.Text = body.Bytes;
      body.IsText = true;
    }
  } else if (const auto* map = dynamic_cast<const IMapMessage*>(&message)) {
    body.Kind = "map";
    // Starts from an empty object so that a map without entries prints as {} and not as null.
    body.Map = nlohmann::ordered_json::object();
    for (const std::string& name : map->GetMapNames()) body.Map[name] = map->GetString(name);
  } else if (dynamic_cast<const IObjectMessage*>(&message) != nullptr) {
    body.Kind = "object";
  } else if (const auto* text = dynamic_cast<const ITextMessage*>(&message)) {
    body.Kind = "text";
    body.Text = text->GetText();
    body.IsText = true;
  } else {
    body.Kind = "message";
  }
  return body;
}

// The indent of -1 selects the compact form, and line breaks inside strings are escaped, so the
// result stays on one line. Characters outside ASCII are written as they are.
std::string Dump(const nlohmann::ordered_json& value) {
  // Texts that arrived are UTF-8 already; replace keeps a stray byte from ending the output.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

/// Milliseconds since 1970 as 2027-01-04T22:40:25.123Z.
std::string IsoTime(int64_t milliseconds) {
  // Whole seconds go through the calendar functions and the remainder is appended: 1500 gives
  // second 1 and 500, printed as 1970-01-01T00:00:01.500Z.
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm parts{};
  // The variant with a caller's buffer, since gmtime shares a static one between threads.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return Format("%s.%03dZ", text, static_cast<int>(milliseconds % 1000));
}

/// A header value on one line: control bytes as \n, \r, \t or \xHH, the backslash doubled.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the test for
    // below 0x20, so they would be escaped as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    // Doubling keeps a backslash followed by n in the value distinct from a real line break.
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += Format("\\x%02X", byte);
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

int64_t UnixMilliseconds(TDateTime value) noexcept {
  // Without this, an unset time would come out as UnixDateDelta days before 1970.
  if (value == 0) return 0;
  // The value counts days, so half a day past UnixDateDelta gives 43200000. Rounding matters
  // because a day fraction is rarely exact in a double, and cutting it off could lose a
  // millisecond.
  return std::llround((value - UnixDateDelta) * MillisecondsPerDay);
}

// The interface decides between queue and topic, the destination type only whether it is
// temporary. A destination that is neither gives an empty text, as nullptr does.
std::string DestinationText(const std::shared_ptr<IDestination>& destination) {
  if (!destination) return {};
  if (const auto queue = std::dynamic_pointer_cast<IQueue>(destination)) {
    const bool temporary = destination->GetDestinationType() == dtTemporaryQueue;
    return (temporary ? "temp-queue:" : "queue:") + queue->GetQueueName();
  }
  if (const auto topic = std::dynamic_pointer_cast<ITopic>(destination)) {
    const bool temporary = destination->GetDestinationType() == dtTemporaryTopic;
    return (temporary ? "temp-topic:" : "topic:") + topic->GetTopicName();
  }
  return {};
}

// The ordered JSON type keeps insertion order, so the order of the assignments here is the order
// of the keys in the output.
std::string MessageJsonLine(const IMessage& message) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["destination"] = DestinationText(message.GetJMSDestination());
  const TBody body = BodyOf(message);
  line["kind"] = body.Kind;
  if (body.IsBytes) line["size"] = body.Bytes.size();
  // Text is tested before bytes: the content "hi" gives size 2 and "text", a single byte FF gives
  // size 1 and "base64". Object and other messages get no body key.
  if (body.IsText) {
    line["text"] = body.Text;
  } else if (body.IsBytes) {
    line["base64"] = EncodeBase64(body.Bytes);
  } else if (body.Kind == "map") {
    line["map"] = body.Map;
  }
  line["message-id"] = message.GetJMSMessageID();
  line["persistent"] = message.GetJMSDeliveryMode() == dmPersistent;
  line["priority"] = message.GetJMSPriority();
  line["redelivered"] = message.GetJMSRedelivered();
  line["timestamp"] = UnixMilliseconds(message.GetJMSTimestamp());
  line["expires"] = UnixMilliseconds(message.GetJMSExpiration());
  if (const std::string id = message.GetJMSCorrelationID(); !id.empty()) {
    line["correlation-id"] = id;
  }
  if (const std::string type = message.GetJMSType(); !type.empty()) line["type"] = type;
  if (const std::string replyTo = DestinationText(message.GetJMSReplyTo()); !replyTo.empty()) {
    line["reply-to"] = replyTo;
  }
  // A nested object, so a property named "kind" cannot overwrite the field of that name. It is
  // written as {} when there are no properties.
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  for (const std::string& name : message.GetPropertyNames()) {
    properties[name] = message.GetStringProperty(name);
  }
  line["properties"] = std::move(properties);
  return Dump(line);
}

std::string MessageText(const IMessage& message, bool headers) {
  const TBody body = BodyOf(message);
  std::string bodyText;
  if (body.IsText) {
    bodyText = body.Text;
  } else if (body.IsBytes) {
    bodyText = Format("(%zu bytes, not UTF-8: --json shows them in base64)", body.Bytes.size());
  } else if (body.Kind == "map") {
    bodyText = Dump(body.Map);
  } else if (body.Kind == "object") {
    bodyText = "(an object message)";
  }
  // The body is printed unescaped and may span lines. A kind without a body text gives just an
  // empty line.
  if (!headers) return bodyText + "\n";

  std::string text;
  const auto add = [&text](std::string_view name, std::string_view value) {
    text.append(name).append(": ").append(OneLine(value)).append("\n");
  };
  add("destination", DestinationText(message.GetJMSDestination()));
  add("kind", body.IsBytes ? Format("bytes (%zu bytes)", body.Bytes.size()) : body.Kind);
  add("message-id", message.GetJMSMessageID());
  add("persistent", message.GetJMSDeliveryMode() == dmPersistent ? "true" : "false");
  add("priority", std::to_string(message.GetJMSPriority()));
  add("redelivered", message.GetJMSRedelivered() ? "true" : "false");
  // An unset time is left out here, whereas the JSON form writes 0.
  if (const int64_t at = UnixMilliseconds(message.GetJMSTimestamp()); at != 0) {
    add("timestamp", IsoTime(at));
  }
  if (const int64_t at = UnixMilliseconds(message.GetJMSExpiration()); at != 0) {
    add("expires", IsoTime(at));
  }
  if (const std::string id = message.GetJMSCorrelationID(); !id.empty()) add("correlation-id", id);
  if (const std::string type = message.GetJMSType(); !type.empty()) add("type", type);
  if (const std::string replyTo = DestinationText(message.GetJMSReplyTo()); !replyTo.empty()) {
    add("reply-to", replyTo);
  }
  for (const std::string& name : message.GetPropertyNames()) {
    add(name, message.GetStringProperty(name));
  }
  return text + "\n" + bodyText + "\n\n";
}

}  // namespace korvan::cli
