#include "korvan/transport/KRMQTransportActiveMQ.h"

#include <algorithm>
#include <array>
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

// The property names the broker reads as headers of its own.
constexpr std::array<std::string_view, 20> ReservedPropertyNames = {
    "login",          "passcode",    "transaction", "session",
    "message",        "destination", "id",          "ack",
    "client-id",      "selector",    "type",        "content-length",
    "correlation-id", "expires",     "persistent",  "priority",
    "redelivered",    "reply-to",    "message-id",  "timestamp"};
constexpr std::string_view ReservedPrefix = "activemq.";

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

THeaderField StandardField(std::string_view name) noexcept {
  for (uint8_t field = 0; field < hfCount; ++field) {
    if (StandardHeaderNames[field] == name) return static_cast<THeaderField>(field);
  }
  return hfNone;
}

// The non-standard headers OnMessageFrame looks at before it builds the message.
struct TControlHeaders {
  const std::string* TransformationError = nullptr;
  const std::string* Subscription = nullptr;
  const std::string* ContentLength = nullptr;
  const std::string* TransformationCustom = nullptr;
  const std::string* Transformation = nullptr;
  const std::string* ContentType = nullptr;

  // Remembers Item when it is the first of one of the names above.
  void Note(const TStompHeaderItem& item) noexcept {
    const std::string& name = item.Name;
    const std::string** slot = nullptr;
    if (name == "transformation-error") {
      slot = &TransformationError;
    } else if (name == "subscription") {
      slot = &Subscription;
    } else if (name == "content-length") {
      slot = &ContentLength;
    } else if (name == "transformation-custom") {
      slot = &TransformationCustom;
    } else if (name == "transformation") {
      slot = &Transformation;
    } else if (name == "content-type") {
      slot = &ContentType;
    }
    if (slot != nullptr && *slot == nullptr) *slot = &item.Value;
  }
};

const std::string& ValueOf(const std::string* value) noexcept {
  static const std::string empty;
  return value != nullptr ? *value : empty;
}

TDateTime ExpirationOf(const std::string& value) noexcept {
  int64_t millis = 0;
  if (!TryStrToInt64(value, millis) || millis == 0) return 0;
  return JavaTimeToDateTime(millis);
}

bool IsCommaTextBlank(char c) noexcept { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// A name that is one part as it stands: not empty, no separator, no quote.
bool IsSinglePart(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') return false;
  }
  return true;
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
  const std::size_t size = text.size();
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < size && IsCommaTextBlank(text[i])) ++i;
  while (i < size) {
    std::string part;
    if (text[i] == '"') {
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
    } else {
      const std::size_t start = i;
      while (i<size&& static_cast<unsigned char>(text[i])> ' ' && text[i] != ',') ++i;
      part.assign(text.substr(start, i - start));
    }
    parts.push_back(std::move(part));
    while (i < size && IsCommaTextBlank(text[i])) ++i;
    if (i < size && text[i] == ',') {
      if (i + 1 == size) parts.emplace_back();
      do {
        ++i;
      } while (i < size && IsCommaTextBlank(text[i]));
    }
  }
  return parts;
}

TDateTime TKRMQTransportActiveMQ::GetExpiration(const IStompFrame& frame) const {
  const TStompHeaderItem* item = frame.GetHeaders().Find("expires");
  return item != nullptr ? ExpirationOf(item->Value) : 0;
}

void TKRMQTransportActiveMQ::AddMessageHeaders(const IMessage& message, TKRStompFrame& frame,
                                               TStompVersion version) const {
  const auto* known = dynamic_cast<const TKRMessage*>(&message);
  if (known == nullptr) throw EMQException(SUnsupportedMessageType);
  const TPrimitiveMapItems& properties = known->Properties();

  std::vector<TStompHeaderItem> headers;
  headers.reserve(9 + properties.size());
  if (!known->CorrelationID().empty())
    headers.push_back({"correlation-id", known->CorrelationID()});
  if (known->GetJMSExpiration() != 0) {
    headers.push_back({"expires", std::to_string(DateTimeToJavaTime(known->GetJMSExpiration()))});
  }
  if (known->GetJMSDeliveryMode() == dmPersistent) headers.push_back({"persistent", "true"});
  if (known->GetJMSPriority() != TKRMessage::DefaultPriority) {
    headers.push_back({"priority", std::to_string(known->GetJMSPriority())});
  }
  if (known->ReplyTo()) {
    std::string name = GetDestinationName(known->ReplyTo());
    name.erase(std::min(name.find('?'), name.size()));
    headers.push_back({"reply-to", std::move(name)});
  }
  if (!known->JMSType().empty()) headers.push_back({"type", known->JMSType()});
  if (!known->TransactionID().empty()) headers.push_back({"transaction", known->TransactionID()});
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
  switch (known->GetKind()) {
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
  bool reserved = name.starts_with(ReservedPrefix);
  for (std::size_t i = 0; !reserved && i < ReservedPropertyNames.size(); ++i) {
    reserved = ReservedPropertyNames[i] == name;
  }
  if (reserved) throw EKRReservedProperty(Format(SReservedPropertyName, name.c_str()));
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
  switch (destination->GetDestinationType()) {
    case dtQueue:
      if (const auto* queue = dynamic_cast<const IQueue*>(destination.get())) {
        return JoinWithPrefix(QueuePrefix, queue->GetQueueName());
      }
      break;
    case dtTopic:
      if (const auto* topic = dynamic_cast<const ITopic*>(destination.get())) {
        return JoinWithPrefix(TopicPrefix, topic->GetTopicName());
      }
      break;
    case dtTemporaryQueue:
      if (const auto* queue = dynamic_cast<const IQueue*>(destination.get())) {
        const std::string name = queue->GetQueueName();
        return std::string(name.starts_with(BrokerIdPrefix) ? RemoteTempQueuePrefix
                                                            : TempQueuePrefix) +
               name;
      }
      break;
    case dtTemporaryTopic:
      if (const auto* topic = dynamic_cast<const ITopic*>(destination.get())) {
        const std::string name = topic->GetTopicName();
        return std::string(name.starts_with(BrokerIdPrefix) ? RemoteTempTopicPrefix
                                                            : TempTopicPrefix) +
               name;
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

  // One pass finds the first occurrence of every header the message is built from.
  const std::vector<TStompHeaderItem>& items = frame->GetHeaders().Items();
  TControlHeaders control;
  std::array<const std::string*, hfCount> fields{};
  for (const TStompHeaderItem& item : items) {
    const THeaderField field = StandardField(item.Name);
    if (field == hfNone) {
      control.Note(item);
    } else if (fields[field] == nullptr) {
      fields[field] = &item.Value;
    }
  }

  const std::string& transformationError = ValueOf(control.TransformationError);
  if (!transformationError.empty()) {
    throw EMQException(Format(STransformationError, transformationError.c_str()));
  }
  TKRMessageKind kind = TKRMessageKind::Text;
  if (!ValueOf(control.ContentLength).empty()) {
    kind = TKRMessageKind::Bytes;
  } else {
    const std::string& custom = ValueOf(control.TransformationCustom);
    const std::string& transformation = custom.empty() ? ValueOf(control.Transformation) : custom;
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
    const std::string& contentType = ValueOf(control.ContentType);
    if (contentType.find(';') != std::string::npos &&
        LowerCase(contentType).find("charset=utf-8") == std::string::npos) {
      throw EMQException(Format(SUnsupportedContentType, contentType.c_str()));
    }
  }

  // The fields, the destinations above all, are checked before the frame gives up its body.
  auto valueOf = [&fields](THeaderField field) -> const std::string& {
    return ValueOf(fields[field]);
  };
  std::shared_ptr<IDestination> destination =
      CreateDestinationFromStompName(valueOf(hfDestination));
  std::shared_ptr<IDestination> replyTo;
  if (!valueOf(hfReplyTo).empty()) replyTo = CreateDestinationFromStompName(valueOf(hfReplyTo));
  // A priority outside 0..9 is no priority, as one that is not a number.
  int32_t priority = TKRMessage::DefaultPriority;
  if (!TryStrToInt(valueOf(hfPriority), priority) || priority < TKRMessage::MinPriority ||
      priority > TKRMessage::MaxPriority) {
    priority = TKRMessage::DefaultPriority;
  }
  int64_t timestamp = 0;
  if (!TryStrToInt64(valueOf(hfTimestamp), timestamp)) timestamp = 0;

  // The frame is used up here: its body and header texts move into the message.
  auto* own = dynamic_cast<TKRStompFrame*>(frame.get());
  std::string body = own != nullptr ? own->TakeBody() : frame->GetBody();
  std::string subscription = ValueOf(control.Subscription);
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

  message->SetJMSMessageID(valueOf(hfMessageID));
  message->SetJMSCorrelationID(valueOf(hfCorrelationID));
  message->SetJMSDestination(std::move(destination));
  message->SetJMSExpiration(ExpirationOf(valueOf(hfExpires)));
  message->SetJMSDeliveryMode(valueOf(hfPersistent) == "true" ? dmPersistent : dmNonPersistent);
  message->SetJMSPriority(priority);
  if (replyTo) message->SetJMSReplyTo(std::move(replyTo));
  message->SetJMSTimestamp(JavaTimeToDateTime(timestamp));
  message->SetJMSType(valueOf(hfType));
  message->SetJMSRedelivered(valueOf(hfRedelivered) == "true");

  // Every other header becomes a string property, in frame order.
  TPrimitiveMapItems properties;
  properties.reserve(items.size());
  if (own != nullptr) {
    for (TStompHeaderItem& item : own->TakeHeaders().TakeItems()) {
      if (!IsStandardHeader(item.Name)) {
        properties.push_back({std::move(item.Name), std::move(item.Value)});
      }
    }
  } else {
    for (const TStompHeaderItem& item : items) {
      if (!IsStandardHeader(item.Name)) properties.push_back({item.Name, item.Value});
    }
  }
  message->SetStringProperties(std::move(properties));

  DeliverMessage(message);
}

}  // namespace korvan
