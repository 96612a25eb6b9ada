#pragma once
// Interfaces of the message model: the primitive map of properties and map bodies, the
// destinations (queues and topics with their temporary forms) and the messages of the four body
// kinds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvan/platform/KRClock.h"

namespace korvan {

/// \addtogroup messages
/// @{

/// The names of a primitive map, in entry order.
using PMStrings = std::vector<std::string>;

/// An ordered map from names to Boolean, 32-bit integer and string values, all stored as text.
/// Names compare exactly (case-sensitive, no trimming). Getters of missing names give the empty
/// string, false or 0; nothing raises.
class IPrimitiveMap {
 public:
  virtual ~IPrimitiveMap() = default;

  /// Removes every entry.
  virtual void Clear() = 0;
  /// True for a name that was set, also when its value is empty.
  [[nodiscard]] virtual bool ItemExists(const std::string& name) const = 0;
  /// The names in entry order.
  [[nodiscard]] virtual PMStrings GetMapNames() const = 0;
  ///@{
  /// True exactly when the value is the text "true".
  [[nodiscard]] virtual bool GetBoolean(const std::string& name) const = 0;
  virtual void SetBoolean(const std::string& name, bool value) = 0;
  ///@}
  ///@{
  /// The value as a decimal 32-bit integer; 0 when it is missing or does not convert completely.
  [[nodiscard]] virtual int32_t GetInt(const std::string& name) const = 0;
  virtual void SetInt(const std::string& name, int32_t value) = 0;
  ///@}
  ///@{
  /// The value as it is stored; SetString changes an existing entry in place or appends a new
  /// one at the end.
  [[nodiscard]] virtual std::string GetString(const std::string& name) const = 0;
  virtual void SetString(const std::string& name, const std::string& value) = 0;
  ///@}
  ///@{
  /// The value as a decimal 64-bit integer (Java's long); 0 when it is missing or does not
  /// convert completely. Through GetString and SetString.
  [[nodiscard]] virtual int64_t GetLong(const std::string& name) const;
  virtual void SetLong(const std::string& name, int64_t value);
  ///@}
  ///@{
  /// The value as a double (Java's double, "NaN" and "Infinity" included); 0 when it is missing
  /// or not a number. Set as the shortest text that reads back the same. Through GetString and
  /// SetString.
  [[nodiscard]] virtual double GetDouble(const std::string& name) const;
  virtual void SetDouble(const std::string& name, double value);
  ///@}
};

/// The kind of a destination; the transport chooses the STOMP name form by it, not by the class.
enum TDestinationType : uint8_t {
  dtQueue = 0,
  dtTopic = 1,
  dtTemporaryQueue = 2,
  dtTemporaryTopic = 3,
};

// The destination interfaces inherit virtually, so that one object answers for each interface of
// its chain (a temporary queue is also an IQueue and an IDestination).

/// Where messages go: a queue or topic, made by ISession::CreateQueue, CreateTopic and their
/// temporary forms.
class IDestination {
 public:
  virtual ~IDestination() = default;

  /// Queue, topic or one of their temporary forms.
  [[nodiscard]] virtual TDestinationType GetDestinationType() const = 0;
  /// Used by the constructors only; a destination does not change its kind afterwards.
  virtual void SetDestinationType(TDestinationType value) = 0;
};

/// A queue: each message reaches one consumer.
class IQueue : public virtual IDestination {
 public:
  /// The name given to CreateQueue, without the "/queue/" of the wire.
  [[nodiscard]] virtual std::string GetQueueName() const = 0;
};

/// A topic: each message reaches every subscriber there is when it is sent.
class ITopic : public virtual IDestination {
 public:
  /// The name given to CreateTopic, without the "/topic/" of the wire.
  [[nodiscard]] virtual std::string GetTopicName() const = 0;
};

/// A queue that lives as long as the connection that made it.
class ITemporaryQueue : public virtual IQueue {
 public:
  /// Not supported: always throws EMQException.
  virtual void Delete() = 0;
};

/// A topic that lives as long as the connection that made it.
class ITemporaryTopic : public virtual ITopic {
 public:
  /// Not supported: always throws EMQException.
  virtual void Delete() = 0;
};

/// Whether the broker keeps a message on disk until it is consumed.
enum TDeliveryMode : uint8_t {
  dmNonPersistent = 0,
  dmPersistent = 1,
};

// The message interfaces inherit IMessage virtually, so that a message of one kind is one
// IMessage whichever of its interfaces it is reached through.

/// A message: the standard header fields, typed application properties and acknowledgement.
/// Times are TDateTime values in UTC, 0 meaning "not set". A message has no lock: one thread uses
/// it at a time.
class IMessage {
 public:
  virtual ~IMessage() = default;

  // Each pair below (and each pair of properties) is one member group: the comment on the first
  // member stands for both.
  ///@{
  /// The broker's id of a received message ("message-id"); a sender never learns it.
  virtual void SetJMSMessageID(std::string value) = 0;
  [[nodiscard]] virtual std::string GetJMSMessageID() const = 0;
  ///@}
  ///@{
  /// Where the message is sent to, or the destination it arrived from ("destination").
  virtual void SetJMSDestination(std::shared_ptr<IDestination> value) = 0;
  [[nodiscard]] virtual std::shared_ptr<IDestination> GetJMSDestination() const = 0;
  ///@}
  ///@{
  /// Where a reply should go ("reply-to").
  virtual void SetJMSReplyTo(std::shared_ptr<IDestination> value) = 0;
  [[nodiscard]] virtual std::shared_ptr<IDestination> GetJMSReplyTo() const = 0;
  ///@}
  ///@{
  /// 0 to 9; other values raise EIllegalArgumentException and keep the old priority.
  virtual void SetJMSPriority(int32_t value) = 0;
  [[nodiscard]] virtual int32_t GetJMSPriority() const = 0;
  ///@}
  ///@{
  /// Whether the broker keeps the message on disk ("persistent").
  virtual void SetJMSDeliveryMode(TDeliveryMode value) = 0;
  [[nodiscard]] virtual TDeliveryMode GetJMSDeliveryMode() const = 0;
  ///@}
  ///@{
  /// True when the broker delivered the message before (it was not acknowledged then).
  virtual void SetJMSRedelivered(bool value) = 0;
  [[nodiscard]] virtual bool GetJMSRedelivered() const = 0;
  ///@}
  ///@{
  /// When the broker drops the message unconsumed ("expires"); 0 = never.
  virtual void SetJMSExpiration(TDateTime value) = 0;
  [[nodiscard]] virtual TDateTime GetJMSExpiration() const = 0;
  ///@}
  ///@{
  /// Ties a reply to its request ("correlation-id").
  virtual void SetJMSCorrelationID(std::string value) = 0;
  [[nodiscard]] virtual std::string GetJMSCorrelationID() const = 0;
  ///@}
  ///@{
  /// The application's message type ("type").
  [[nodiscard]] virtual std::string GetJMSType() const = 0;
  virtual void SetJMSType(std::string value) = 0;
  ///@}
  ///@{
  /// When the message was sent ("timestamp").
  virtual void SetJMSTimestamp(TDateTime value) = 0;
  [[nodiscard]] virtual TDateTime GetJMSTimestamp() const = 0;
  ///@}

  /// The property names in the order they were first set.
  [[nodiscard]] virtual PMStrings GetPropertyNames() const = 0;
  ///@{
  /// Properties are stored as text; GetBooleanProperty is true exactly for "true".
  [[nodiscard]] virtual bool GetBooleanProperty(const std::string& name) const = 0;
  virtual void SetBooleanProperty(const std::string& name, bool value) = 0;
  ///@}
  ///@{
  /// A decimal 32-bit integer; 0 when the property is absent or not such a number.
  [[nodiscard]] virtual int32_t GetIntProperty(const std::string& name) const = 0;
  virtual void SetIntProperty(const std::string& name, int32_t value) = 0;
  ///@}
  ///@{
  /// Empty when the property is absent.
  [[nodiscard]] virtual std::string GetStringProperty(const std::string& name) const = 0;
  virtual void SetStringProperty(const std::string& name, const std::string& value) = 0;
  ///@}
  ///@{
  /// Java's long and double properties, which arrive as text: converted as IPrimitiveMap's
  /// GetLong and GetDouble convert (0 when absent or not a number), through GetStringProperty
  /// and SetStringProperty.
  [[nodiscard]] virtual int64_t GetLongProperty(const std::string& name) const;
  virtual void SetLongProperty(const std::string& name, int64_t value);
  [[nodiscard]] virtual double GetDoubleProperty(const std::string& name) const;
  virtual void SetDoubleProperty(const std::string& name, double value);
  ///@}

  /// Sends ACK for this message through the client that created or delivered it (client and
  /// individual acknowledgement; see TAcknowledgeMode). Raises EIllegalStateException once that
  /// connection is gone.
  /// \ingroup transactions
  virtual void Acknowledge() = 0;
  /// Sends NACK for this message (STOMP 1.1 and later) through that client.
  virtual void Nack() = 0;
};

/// The subscription a received message arrived on.
class ISubscriptionID {
 public:
  virtual ~ISubscriptionID() = default;
  /// The "subscription" header of the MESSAGE frame: the id of the consumer's SUBSCRIBE.
  [[nodiscard]] virtual const std::string& GetSubscriptionID() const = 0;
};

/// The transaction a message is sent or acknowledged in.
class ITransactionID {
 public:
  virtual ~ITransactionID() = default;
  ///@{
  /// The "transaction" header of its SEND or ACK; empty outside a transaction.
  virtual void SetTransactionID(std::string value) = 0;
  [[nodiscard]] virtual std::string GetTransactionID() const = 0;
  ///@}
};

/// Extra headers of the NACK frame, as "name=value" lines: a received message is one.
class INackHeaders {
 public:
  virtual ~INackHeaders() = default;
  /// Headers for the next Nack(), e.g. {"requeue=false"} for RabbitMQ.
  virtual void SetNackHeaders(const std::vector<std::string>& lines) = 0;
};

/// The raw body bytes of a map or object message, which the application's transformer turns
/// into the map or the object and back.
class IMessageContent {
 public:
  virtual ~IMessageContent() = default;
  ///@{
  /// The bytes of the frame's body.
  virtual void SetContent(std::string bytes) = 0;
  [[nodiscard]] virtual std::string GetContent() const = 0;
  ///@}
};

/// A message whose body is text, sent as UTF-8.
class ITextMessage : public virtual IMessage {
 public:
  ///@{
  /// The body as UTF-8 text; an ill-formed sequence that arrived is U+FFFD.
  virtual void SetText(std::string value) = 0;
  [[nodiscard]] virtual std::string GetText() const = 0;
  ///@}
};

/// A message whose body is raw bytes, sent unchanged with "content-length". A SEND from any
/// STOMP client that carries "content-length" arrives at ActiveMQ's consumers as one.
class IBytesMessage : public virtual IMessage {
 public:
  ///@{
  /// The body, any bytes (NUL too).
  virtual void SetContent(std::string bytes) = 0;
  [[nodiscard]] virtual std::string GetContent() const = 0;
  ///@}
};

/// A message whose body is a primitive map of its own, separate from the properties.
class IMapMessage : public virtual IMessage {
 public:
  /// The entries' names in entry order.
  [[nodiscard]] virtual PMStrings GetMapNames() const = 0;
  /// True when the entry's value is not empty. A blank name raises EAssertionFailed.
  [[nodiscard]] virtual bool ItemExists(const std::string& name) const = 0;
  ///@{
  /// Entries of Java's boolean, int and String types, read as IPrimitiveMap reads them.
  virtual void SetBoolean(const std::string& name, bool value) = 0;
  [[nodiscard]] virtual bool GetBoolean(const std::string& name) const = 0;
  virtual void SetInt(const std::string& name, int32_t value) = 0;
  [[nodiscard]] virtual int32_t GetInt(const std::string& name) const = 0;
  virtual void SetString(const std::string& name, const std::string& value) = 0;
  [[nodiscard]] virtual std::string GetString(const std::string& name) const = 0;
  ///@}
  /// Java's long, double and byte[] entries. The getters follow GetInt's rule: 0 when the entry
  /// is missing or not a number; GetBytes gives the bytes of any entry, empty when it is missing.
  /// The library's map message keeps the kind each entry was set with, so that a map transformer
  /// (korvan/session/KRMapTransformer.h) writes it as that Java type; these defaults go through
  /// GetString and SetString.
  ///@{
  virtual void SetLong(const std::string& name, int64_t value);
  [[nodiscard]] virtual int64_t GetLong(const std::string& name) const;
  virtual void SetDouble(const std::string& name, double value);
  [[nodiscard]] virtual double GetDouble(const std::string& name) const;
  virtual void SetBytes(const std::string& name, const std::string& bytes);
  [[nodiscard]] virtual std::string GetBytes(const std::string& name) const;
  ///@}
};

/// A message that refers to an application object. The message never owns, copies or inspects
/// the object: it keeps a weak reference, and the application keeps the object alive as long as
/// it wants the message to reach it.
class IObjectMessage : public virtual IMessage {
 public:
  /// Raises EIllegalArgumentException for nullptr and keeps the object set before.
  virtual void SetObject(const std::shared_ptr<void>& object) = 0;
  /// The object, or nullptr when none was set or the application no longer keeps it.
  [[nodiscard]] virtual std::shared_ptr<void> GetObject() const = 0;
};

/// @}

}  // namespace korvan
