#pragma once
// Interfaces of the message model: the primitive map of properties and map bodies, and the
// destinations (queues and topics with their temporary forms).

#include <cstdint>
#include <string>
#include <vector>

namespace korvan {

/// The names of a primitive map, in entry order.
using PMStrings = std::vector<std::string>;

/// An ordered map from names to Boolean, 32-bit integer and string values, all stored as text.
/// Names compare exactly (case-sensitive, no trimming). Getters of missing names give the empty
/// string, false or 0; nothing raises.
class IPrimitiveMap {
 public:
  virtual ~IPrimitiveMap() = default;

  virtual void Clear() = 0;
  /// True for a name that was set, also when its value is empty.
  [[nodiscard]] virtual bool ItemExists(const std::string& name) const = 0;
  [[nodiscard]] virtual PMStrings GetMapNames() const = 0;
  /// True exactly when the value is the text "true".
  [[nodiscard]] virtual bool GetBoolean(const std::string& name) const = 0;
  virtual void SetBoolean(const std::string& name, bool value) = 0;
  /// The value as a decimal 32-bit integer; 0 when it is missing or does not convert completely.
  [[nodiscard]] virtual int32_t GetInt(const std::string& name) const = 0;
  virtual void SetInt(const std::string& name, int32_t value) = 0;
  [[nodiscard]] virtual std::string GetString(const std::string& name) const = 0;
  /// Changes an existing entry in place or appends a new one at the end.
  virtual void SetString(const std::string& name, const std::string& value) = 0;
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

class IDestination {
 public:
  virtual ~IDestination() = default;

  [[nodiscard]] virtual TDestinationType GetDestinationType() const = 0;
  /// Used by the constructors only; a destination does not change its kind afterwards.
  virtual void SetDestinationType(TDestinationType value) = 0;
};

class IQueue : public virtual IDestination {
 public:
  [[nodiscard]] virtual std::string GetQueueName() const = 0;
};

class ITopic : public virtual IDestination {
 public:
  [[nodiscard]] virtual std::string GetTopicName() const = 0;
};

class ITemporaryQueue : public virtual IQueue {
 public:
  /// Not supported: always throws EMQException.
  virtual void Delete() = 0;
};

class ITemporaryTopic : public virtual ITopic {
 public:
  /// Not supported: always throws EMQException.
  virtual void Delete() = 0;
};

}  // namespace korvan
