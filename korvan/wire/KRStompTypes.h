#pragma once
// Types shared by the whole library: the STOMP version, the header item, the wire-format byte
// constants and the library's exception classes (their base, EMQException, comes from
// korvan/platform/KRException.h, so that the transport's errors can share it). Values only;
// usable from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "korvan/platform/KRException.h"

namespace korvan {

/// The STOMP version in force on a connection: 1 = STOMP 1.0, 2 = 1.1, 3 = 1.2; 0 = not set.
using TStompVersion = uint8_t;

inline constexpr char LINE_SEP = 10;
inline constexpr char END_SEP = 0;
inline constexpr char HEADER_SEP = ':';
inline constexpr char ESCAPE_CHAR = '\\';

struct TStompHeaderItem {
  std::string Name;
  std::string Value;
  friend bool operator==(const TStompHeaderItem&, const TStompHeaderItem&) = default;
};

class EIllegalStateException : public EMQException {
 public:
  using EMQException::EMQException;
};

class EUnsupportedOperationException : public EMQException {
 public:
  using EMQException::EMQException;
};

class EIllegalArgumentException : public EMQException {
 public:
  using EMQException::EMQException;
};

class EConfigurationException : public EMQException {
 public:
  using EMQException::EMQException;
};

class EKRStompError : public EMQException {
 public:
  using EMQException::EMQException;
};

class EKRStompClientConnectError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

class EKRNoCommAdapterInstalled : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

class EKRReservedProperty : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

class EKRStompClientNotConnectedError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

class EKRStompInvalidTransactionIdError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A broker's ERROR frame. what() is the frame's message with the first lines of its body that
/// add to it (a Java stack trace is left out); GetBody is the whole body.
class EKRStompServerErrorMessage : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
  EKRStompServerErrorMessage(const std::string& text, std::string body)
      : EKRStompError(text), FBody(std::make_shared<const std::string>(std::move(body))) {}
  /// The ERROR frame's body as the broker sent it (a password in it blanked); empty when the
  /// error was passed on from an earlier frame or the frame had none.
  [[nodiscard]] const std::string& GetBody() const noexcept {
    static const std::string none;
    return FBody ? *FBody : none;
  }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> FBody;
};

/// A message listener (or the message transformer before it) raised an exception while a
/// message was delivered to it. Handed to the connection's exception listener; the connection
/// and the deliveries go on.
class EKRListenerException : public EMQException {
 public:
  using EMQException::EMQException;
};

class EKRStompServerHeartbeatMissing : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A transaction the broker rolled back on its own (the connection was lost and made again while
/// it was open): its Commit raises this, and a new transaction has begun.
class ETransactionRolledBackException : public EMQException {
 public:
  using EMQException::EMQException;
};

}  // namespace korvan
