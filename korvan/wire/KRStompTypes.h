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
/// \ingroup connect
using TStompVersion = uint8_t;

/// \cond internal
// The bytes that end a line and a frame and that separate and escape header parts.
inline constexpr char LINE_SEP = 10;
inline constexpr char END_SEP = 0;
inline constexpr char HEADER_SEP = ':';
inline constexpr char ESCAPE_CHAR = '\\';

/// \endcond

/// One header of a STOMP frame.
/// \ingroup messages
struct TStompHeaderItem {
  std::string Name;
  std::string Value;
  friend bool operator==(const TStompHeaderItem&, const TStompHeaderItem&) = default;
};

/// \addtogroup errors
/// @{

/// An object used in a state that does not allow the call: a closed consumer or producer, a
/// message whose connection is gone, a receive on a consumer that has a listener.
class EIllegalStateException : public EMQException {
 public:
  using EMQException::EMQException;
};

/// An operation that cannot be done as asked: a send without a destination.
class EUnsupportedOperationException : public EMQException {
 public:
  using EMQException::EMQException;
};

/// An argument the call cannot take: a priority outside 0 to 9, a nullptr message or listener,
/// an empty header name.
class EIllegalArgumentException : public EMQException {
 public:
  using EMQException::EMQException;
};

/// The factory's settings cannot make a connection: no broker URL, an unsupported protocol, a
/// port that is no port number.
class EConfigurationException : public EMQException {
 public:
  using EMQException::EMQException;
};

/// The STOMP conversation failed: a frame that cannot be read, a limit exceeded, the base of the
/// errors below.
class EKRStompError : public EMQException {
 public:
  using EMQException::EMQException;
};

/// Connecting failed after the socket was open: the broker answered CONNECT with something else
/// than CONNECTED, or answered with TLS on a plain URL.
class EKRStompClientConnectError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// No communication adapter is registered for the connection to use.
class EKRNoCommAdapterInstalled : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A property name the broker keeps for itself ("id", "ack", "selector", "activemq.*", ...),
/// refused before anything is written.
class EKRReservedProperty : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A call that needs the broker on a connection that is not connected, has ended, or was not
/// made again within the failover timeout.
class EKRStompClientNotConnectedError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A transaction frame (BEGIN, COMMIT, ABORT) without a transaction id.
class EKRStompInvalidTransactionIdError : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// A broker's ERROR frame. what() is the frame's message with the first lines of its body that
/// add to it (a Java stack trace is left out); GetBody is the whole body.
class EKRStompServerErrorMessage : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
  /// Text is what what() gives; Body the frame's body.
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

/// The broker sent nothing within the negotiated heart-beat interval (and its allowance).
class EKRStompServerHeartbeatMissing : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
};

/// \ingroup transactions
/// A transaction the broker rolled back on its own (the connection was lost and made again while
/// it was open): its Commit raises this, and a new transaction has begun.
class ETransactionRolledBackException : public EMQException {
 public:
  using EMQException::EMQException;
};

/// @}

}  // namespace korvan
