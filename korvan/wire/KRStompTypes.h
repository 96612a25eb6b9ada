#pragma once
// Types shared by the whole library: the STOMP version, the header item, the wire-format byte
// constants and the library's exception classes (their base, EMQException, comes from
// korvan/platform/KRException.h, so that the transport's errors can share it). Values only;
// usable from any thread.

#include <cstdint>
#include <string>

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

class EKRStompServerErrorMessage : public EKRStompError {
 public:
  using EKRStompError::EKRStompError;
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
