#pragma once
// The byte stream of a TLS connection (OpenSSL 3, when the library was built with it) and the
// settings it is made with. All of the library's OpenSSL code lives behind this header.
//
// Thread safety: as TByteStream; the stream calls OpenSSL in turns, never two threads at once.

#include <cstdint>
#include <memory>
#include <string>

#include "korvan/platform/KRByteStream.h"
#include "korvan/platform/KRClock.h"

namespace korvan {

/// How a connection speaks TLS. Safe by default: TLS 1.2 or later, the peer's certificate
/// checked against the system's trust store (or CAFile) and against the host name, SNI sent.
struct TTlsSettings {
  bool Enabled = false;
  /// PEM file of the CAs to trust instead of the system's trust store.
  std::string CAFile;
  /// A client certificate (PEM, chain allowed) and its private key (PEM); both or neither.
  std::string CertificateFile;
  std::string KeyFile;
  /// False accepts any certificate for any name: only for an option that says so.
  bool VerifyPeer = true;
};

/// Whether the library was built with TLS support (OpenSSL).
[[nodiscard]] bool TlsAvailable() noexcept;

/// Milliseconds a TLS stream's Close waits at most for room in the socket for its close_notify.
inline constexpr int32_t TlsCloseNotifyTimeout = 150;

/// Performs the TLS handshake with Host (port Port, for the texts) on a connected socket within
/// Deadline and returns the stream over it. The stream owns the socket from this call on; when
/// the call raises, the socket is closed. Raises ETlsError saying what failed
/// (SBrokerAnsweredWithoutTls when the peer answered with something other than TLS,
/// STlsKeyEncrypted for a client key that needs a password, which is never asked for,
/// STlsUnavailable in a build without OpenSSL) and ESocketError when the socket fails.
[[nodiscard]] std::unique_ptr<TByteStream> StartTlsStream(int socket, const std::string& host,
                                                          uint16_t port,
                                                          const TTlsSettings& settings,
                                                          TDeadline& deadline);

}  // namespace korvan
