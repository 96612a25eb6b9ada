#include "korvan/transport/KRMQTransportActiveMQ.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "korvan/messages/KRBytesMessage.h"
#include "korvan/messages/KRMapMessage.h"
#include "korvan/messages/KRObjectMessage.h"
#include "korvan/messages/KRQueue.h"
#include "korvan/messages/KRTextMessage.h"
#include "korvan/messages/KRTopic.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRText.h"
#include "korvan/platform/KRUtf8.h"
#include "korvan/wire/KRStompEncoder.h"

namespace korvan {

namespace {

constexpr std::string_view TopicPrefix = "/topic/";
constexpr std::string_view QueuePrefix = "/queue/";
constexpr std::string_view RemoteTempQueuePrefix = "/remote-temp-queue/";
constexpr std::string_view RemoteTempTopicPrefix = "/remote-temp-topic/";
constexpr std::string_view TempQueuePrefix = "/temp-queue/";
constexpr std::string_view TempTopicPrefix = "/temp-topic/";
constexpr std::string_view BrokerIdPrefix = "ID:";

// The property names the broker reads as headers of its own, and their prefix. The length
// picks the few names to compare.
bool IsReservedPropertyName(std::string_view name) noexcept {
  const auto any = [name](std::initializer_list<std::string_view> names) {
    for (const std::string_view reserved : names) {
      if (reserved == name) return true;
    }
    return false;
  };
  if (name.starts_with("activemq.")) return true;
  switch (name.size()) {
    case 2:
      return name == "id";
    case 3:
      return name == "ack";
    case 4:
      return name == "type";
    case 5:
      return name == "login";
    case 7:
      return any({"session", "message", "expires"});
    case 8:
      return any({"passcode", "selector", "priority", "reply-to"});
    case 9:
      return any({"client-id", "timestamp"});
    case 10:
      return any({"persistent", "message-id"});
    case 11:
      return any({"transaction", "destination", "redelivered"});
    case 14:
      return any({"content-length", "correlation-id"});
    default:
      return false;
  }
}

// The headers that are message fields; the rest of a MESSAGE frame becomes properties.
enum THeaderField : uint8_t {
  hfMessageID,
  hfCorrelationID,
  hfExpires,
  hfPersistent,
  hfPriority,
  hfDestination,
  hfReplyTo,
  hfTimestamp,
  hfType,
  hfRedelivered,
  hfCount,
  hfNone = hfCount
};

constexpr std::array<std::string_view, hfCount> StandardHeaderNames = {
    "message-id",  "correlation-id", "expires",   "persistent", "priority",
    "destination", "reply-to",       "timestamp", "type",       "redelivered"};

// The field a header name stands for; the length picks the one or two names to compare.
THeaderField StandardField(std::string_view name) noexcept {
  const auto is = [name](THeaderField field) { return StandardHeaderNames[field] == name; };
  switch (name.size()) {
    case 4:
      return is(hfType) ? hfType : hfNone;
    case 7:
      return is(hfExpires) ? hfExpires : hfNone;
    case 8:
      return is(hfPriority) ? hfPriority : is(hfReplyTo) ? hfReplyTo : hfNone;
    case 9:
      return is(hfTimestamp) ? hfTimestamp : hfNone;
    case 10:
      return is(hfMessageID) ? hfMessageID : is(hfPersistent) ? hfPersistent : hfNone;
    case 11:
      return is(hfDestination) ? hfDestination : is(hfRedelivered) ? hfRedelivered : hfNone;
    case 14:
      return is(hfCorrelationID) ? hfCorrelationID : hfNone;
    default:
      return hfNone;
  }
}

// The other headers OnMessageFrame reads before it builds the message.
enum TControlHeader : uint8_t {
  chTransformationError,
  chSubscription,
  chContentLength,
  chTransformationCustom,
  chTransformation,
  chContentType,
  chCount,
  chNone = chCount
};

TControlHeader ControlHeader(std::string_view name) noexcept {
  switch (name.size()) {
    case 12:
      return name == "subscription"   ? chSubscription
             : name == "content-type" ? chContentType
                                      : chNone;
    case 14:
      return name == "content-length"   ? chContentLength
             : name == "transformation" ? chTransformation
                                        : chNone;
    case 20:
      return name == "transformation-error" ? chTransformationError : chNone;
    case 21:
      return name == "transformation-custom" ? chTransformationCustom : chNone;
    default:
      return chNone;
  }
}

TDateTime ExpirationOf(const std::string& value) noexcept {
  int64_t millis = 0;
  if (!TryStrToInt64(value, millis) || millis == 0) return 0;
  return JavaTimeToDateTime(millis);
}

// A name that is one part as it stands: not empty, no comma, quote or NUL, no blank at either
// end.
bool IsSinglePart(std::string_view name) noexcept {
  constexpr std::string_view Special(",\"\0", 3);
  if (name.empty() || IsBlankChar(name.front()) || IsBlankChar(name.back())) return false;
  return name.find_first_of(Special) == std::string_view::npos;
}

std::string JoinWithPrefix(std::string_view prefix, std::string_view name) {
  if (IsSinglePart(name)) {
    std::string result;
    result.reserve(prefix.size() + name.size());
    result.append(prefix).append(name);
    return result;
  }
  std::string result;
  bool first = true;
  for (const std::string& part : SplitCommaText(name)) {
    if (!first) result.push_back(',');
    first = false;
    result.append(prefix).append(part);
  }
  return result;
}

}  // namespace

std::vector<std::string> SplitCommaText(std::string_view text) {
  // The text ends at a NUL, as the character string it stands for.
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> parts;
  if (IsBlank(text)) return parts;
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (;;) {
    // ActiveMQ trims each part of a composite name, so blanks around a part name nothing.
    while (i < size && IsBlankChar(text[i])) ++i;
    std::string part;
    if (i < size && text[i] == '"') {
      ++i;
      while (i < size) {
        if (text[i] != '"') {
          part.push_back(text[i++]);
        } else if (i + 1 < size && text[i + 1] == '"') {
          part.push_back('"');
          i += 2;
        } else {
          ++i;
          break;
        }
      }
    }
    // Up to the next comma everything belongs to the part, blanks inside it included.
    const std::size_t start = i;
    while (i < size && text[i] != ',') ++i;
    std::string_view rest = text.substr(start, i - start);
    while (!rest.empty() && IsBlankChar(rest.back())) rest.remove_suffix(1);
    part.append(rest);
    parts.push_back(std::move(part));
    if (i == size) break;
    ++i;
  }
  return parts;
}

TDateTime TKRMQTransportActiveMQ::GetExpiration(const IStompFrame& frame) const {
  const TStompHeaderItem* item = frame.GetHeaders().Find("expires");
  return item != nullptr ? ExpirationOf(item->Value) : 0;
}

void TKRMQTransportActiveMQ::AddMessageHeaders(const TKRMessage& message, TKRStompFrame& frame,
                                               TStompVersion version) const {
  const TPrimitiveMapItems& properties = message.Properties();

  std::vector<TStompHeaderItem> headers;
  headers.reserve(9 + properties.size());
  if (!message.CorrelationID().empty()) {
    headers.push_back({"correlation-id", message.CorrelationID()});
  }
  if (message.GetJMSExpiration() != 0) {
    headers.push_back({"expires", std::to_string(DateTimeToJavaTime(message.GetJMSExpiration()))});
  }
  if (message.GetJMSDeliveryMode() == dmPersistent) headers.push_back({"persistent", "true"});
  if (message.GetJMSPriority() != TKRMessage::DefaultPriority) {
    headers.push_back({"priority", std::to_string(message.GetJMSPriority())});
  }
  if (message.ReplyTo()) {
    std::string name = GetDestinationName(message.ReplyTo());
    name.erase(std::min(name.find('?'), name.size()));
    headers.push_back({"reply-to", std::move(name)});
  }
  if (!message.JMSType().empty()) headers.push_back({"type", message.JMSType()});
  if (!message.TransactionID().empty()) headers.push_back({"transaction", message.TransactionID()});
  bool customTransformation = false;
  for (const TPrimitiveMapItem& property : properties) {
    CheckPropertyName(property.Name);
    if (property.Name == "transformation-custom" && !property.Value.empty()) {
      customTransformation = true;
    }
    headers.push_back({property.Name, property.Value});
  }

  const bool withContentType = version != 1;
  const std::string* transformation = nullptr;
  switch (message.GetKind()) {
    case TKRMessageKind::Text:
      if (withContentType) headers.push_back({"content-type", "text/plain"});
      break;
    case TKRMessageKind::Bytes:
      if (withContentType) headers.push_back({"content-type", "application/octet-stream"});
      break;
    case TKRMessageKind::Object:
      if (withContentType) headers.push_back({"content-type", "text/plain"});
      transformation = &GetObjectTransformationID();
      break;
    case TKRMessageKind::Map:
      if (withContentType) headers.push_back({"content-type", "text/plain"});
      transformation = &GetMapTransformationID();
      break;
  }
  if (transformation != nullptr && !customTransformation) {
    headers.push_back({"transformation", *transformation});
  }
  frame.AddHeaders(std::move(headers));
}

void TKRMQTransportActiveMQ::CheckPropertyName(const std::string& name) const {
  if (IsReservedPropertyName(name)) {
    throw EKRReservedProperty(Format(SReservedPropertyName, name.c_str()));
  }
}

bool TKRMQTransportActiveMQ::IsStandardHeader(std::string_view name) const {
  return StandardField(name) != hfNone;
}

std::shared_ptr<IDestination> TKRMQTransportActiveMQ::CreateDestinationFromStompName(
    const std::string& name) const {
  const std::string_view text = name;
  if (text.starts_with(TopicPrefix)) {
    return std::make_shared<TKRTopic>(std::string(text.substr(TopicPrefix.size())));
  }
  if (text.starts_with(QueuePrefix)) {
    return std::make_shared<TKRQueue>(std::string(text.substr(QueuePrefix.size())));
  }
  if (text.starts_with(RemoteTempQueuePrefix)) {
    return std::make_shared<TKRTemporaryQueue>(
        std::string(text.substr(RemoteTempQueuePrefix.size())));
  }
  if (text.starts_with(RemoteTempTopicPrefix)) {
    return std::make_shared<TKRTemporaryTopic>(
        std::string(text.substr(RemoteTempTopicPrefix.size())));
  }
  // The broker's own temporary destinations cannot be addressed by another connection.
  if (text.starts_with(TempTopicPrefix) || text.starts_with(TempQueuePrefix)) return nullptr;
  throw EMQException(Format(SCreateDestinationFailed, name.c_str()));
}

std::string TKRMQTransportActiveMQ::GetDestinationName(
    const std::shared_ptr<IDestination>& destination) const {
  if (!destination) return {};
  const auto* queue = dynamic_cast<const IQueue*>(destination.get());
  const auto* topic = dynamic_cast<const ITopic*>(destination.get());
  // A temporary destination the broker named ("ID:...") belongs to another connection.
  const auto temporary = [](std::string_view remotePrefix, std::string_view ownPrefix,
                            const std::string& name) {
    return std::string(name.starts_with(BrokerIdPrefix) ? remotePrefix : ownPrefix) + name;
  };
  switch (destination->GetDestinationType()) {
    case dtQueue:
      if (queue != nullptr) return JoinWithPrefix(QueuePrefix, queue->GetQueueName());
      break;
    case dtTopic:
      if (topic != nullptr) return JoinWithPrefix(TopicPrefix, topic->GetTopicName());
      break;
    case dtTemporaryQueue:
      if (queue != nullptr) {
        return temporary(RemoteTempQueuePrefix, TempQueuePrefix, queue->GetQueueName());
      }
      break;
    case dtTemporaryTopic:
      if (topic != nullptr) {
        return temporary(RemoteTempTopicPrefix, TempTopicPrefix, topic->GetTopicName());
      }
      break;
  }
  throw EMQException(SGetDestinationName);
}

void TKRMQTransportActiveMQ::UnsubscribeDurable(const std::string& /*destination*/,
                                                const std::string& name) {
  SendDurableUnsubscribe(name);
}

void TKRMQTransportActiveMQ::OnMessageFrame(const std::shared_ptr<IStompFrame>& frame) {
  KR_ASSERT(GetMessageHandler() != nullptr, SNoMessageHandler);
  KR_ASSERT(frame != nullptr && frame->GetCommand() == "MESSAGE", "MESSAGE frame");
  ClearLastMessage();

  // One pass finds the first occurrence of every header the message is built from, by its
  // position in the list.
  constexpr std::size_t Absent = SIZE_MAX;
  const std::vector<TStompHeaderItem>& items = frame->GetHeaders().Items();
  std::array<std::size_t, hfCount> fields;
  fields.fill(Absent);
  std::array<std::size_t, chCount> control;
  control.fill(Absent);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& name = items[i].Name;
    if (const THeaderField field = StandardField(name); field != hfNone) {
      if (fields[field] == Absent) fields[field] = i;
    } else if (const TControlHeader header = ControlHeader(name); header != chNone) {
      if (control[header] == Absent) control[header] = i;
    }
  }
  static const std::string None;
  const auto controlValue = [&](TControlHeader header) -> const std::string& {
    return control[header] == Absent ? None : items[control[header]].Value;
  };
  const auto fieldValue = [&](THeaderField field) -> const std::string& {
    return fields[field] == Absent ? None : items[fields[field]].Value;
  };

  const std::string& transformationError = controlValue(chTransformationError);
  if (!transformationError.empty()) {
    throw EMQException(Format(STransformationError, transformationError.c_str()));
  }
  TKRMessageKind kind = TKRMessageKind::Text;
  if (!controlValue(chContentLength).empty()) {
    kind = TKRMessageKind::Bytes;
  } else {
    const std::string& custom = controlValue(chTransformationCustom);
    const std::string& transformation = custom.empty() ? controlValue(chTransformation) : custom;
    if (transformation.empty()) {
      kind = TKRMessageKind::Text;
    } else if (transformation == GetObjectTransformationID()) {
      kind = TKRMessageKind::Object;
    } else if (transformation == GetMapTransformationID()) {
      kind = TKRMessageKind::Map;
    } else {
      throw EMQException(Format(SUnknownTransformation, transformation.c_str()));
    }
  }
  if (kind == TKRMessageKind::Text) {
    const std::string& contentType = controlValue(chContentType);
    if (contentType.find(';') != std::string::npos &&
        LowerCase(contentType).find("charset=utf-8") == std::string::npos) {
      throw EMQException(Format(SUnsupportedContentType, contentType.c_str()));
    }
  }

  // The fields that can fail are read before the frame gives anything up.
  std::shared_ptr<IDestination> destination =
      CreateDestinationFromStompName(fieldValue(hfDestination));
  std::shared_ptr<IDestination> replyTo;
  if (!fieldValue(hfReplyTo).empty())
    replyTo = CreateDestinationFromStompName(fieldValue(hfReplyTo));
  // A priority outside 0..9 is no priority, as one that is not a number.
  int32_t priority = TKRMessage::DefaultPriority;
  if (!TryStrToInt(fieldValue(hfPriority), priority) || priority < TKRMessage::MinPriority ||
      priority > TKRMessage::MaxPriority) {
    priority = TKRMessage::DefaultPriority;
  }
  int64_t timestamp = 0;
  if (!TryStrToInt64(fieldValue(hfTimestamp), timestamp)) timestamp = 0;
  const TDateTime expiration = ExpirationOf(fieldValue(hfExpires));
  const bool persistent = fieldValue(hfPersistent) == "true";
  const bool redelivered = fieldValue(hfRedelivered) == "true";
  std::string subscription = controlValue(chSubscription);

  // From here the frame is used up: its body and header texts move into the message. The
  // positions found above index the list taken out of it.
  auto* own = dynamic_cast<TKRStompFrame*>(frame.get());
  std::string body = own != nullptr ? own->TakeBody() : frame->GetBody();
  std::vector<TStompHeaderItem> list =
      own != nullptr ? own->TakeHeaders().TakeItems() : frame->GetHeaders().Items();
  const auto takeField = [&](THeaderField field) {
    return fields[field] == Absent ? std::string() : std::move(list[fields[field]].Value);
  };

  std::shared_ptr<TKRMessage> message;
  switch (kind) {
    case TKRMessageKind::Text: {
      auto text = std::make_shared<TKRTextMessage>(weak_from_this(), std::move(subscription));
      text->SetText(IsValidUtf8(body) ? std::move(body) : ReplaceInvalidUtf8(std::move(body)));
      message = std::move(text);
      break;
    }
    case TKRMessageKind::Bytes:
      message = std::make_shared<TKRBytesMessage>(weak_from_this(), std::move(body),
                                                  std::move(subscription));
      break;
    case TKRMessageKind::Map:
      message = std::make_shared<TKRMapMessage>(weak_from_this(), std::move(body),
                                                std::move(subscription));
      break;
    case TKRMessageKind::Object:
      message = std::make_shared<TKRObjectMessage>(weak_from_this(), std::move(body),
                                                   std::move(subscription));
      break;
  }

  message->SetJMSMessageID(takeField(hfMessageID));
  message->SetJMSCorrelationID(takeField(hfCorrelationID));
  message->SetJMSDestination(std::move(destination));
  message->SetJMSExpiration(expiration);
  message->SetJMSDeliveryMode(persistent ? dmPersistent : dmNonPersistent);
  message->SetJMSPriority(priority);
  if (replyTo) message->SetJMSReplyTo(std::move(replyTo));
  message->SetJMSTimestamp(JavaTimeToDateTime(timestamp));
  message->SetJMSType(takeField(hfType));
  message->SetJMSRedelivered(redelivered);

  // Every other header becomes a string property, in frame order.
  TPrimitiveMapItems properties;
  properties.reserve(list.size());
  for (TStompHeaderItem& item : list) {
    if (StandardField(item.Name) == hfNone) {
      properties.push_back({std::move(item.Name), std::move(item.Value)});
    }
  }
  message->SetStringProperties(std::move(properties));

  DeliverMessage(message);
}

}  // namespace korvan
