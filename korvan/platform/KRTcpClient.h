#pragma once
// A blocking TCP client with a receive buffer: the byte transport under the STOMP adapter.
// It knows nothing of STOMP. Reads, writes and their time-outs are POSIX sockets and poll;
// with TLS settings the same bytes travel through OpenSSL (when the library was built with it).
//
// Thread safety: one reading thread at a time (the caller serialises reads: they share the
// receive buffer) while any number of threads write: writes take turns, so each Write goes out
// whole or, when it was cut short, the connection is closed. Connect and the setters other than
// SetSendTimeout are called by one thread at a time while nobody reads or writes; Disconnect may
// come from any thread and wakes a read or write blocked on the socket.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRIPVersion.h"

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

class TTCPClient final {
 public:
  /// Default longest line ReadLine accepts, in bytes.
  static constexpr int32_t DefaultMaxLineLength = 16384;
  /// A time-out of this value (or any negative value) means "wait without limit".
  static constexpr int32_t InfiniteTimeout = -1;
  /// Milliseconds a TLS handshake may take when no connect time-out is set.
  static constexpr int32_t TlsHandshakeTimeout = 15000;
  /// Milliseconds Disconnect waits at most for room in the socket for its TLS close_notify.
  static constexpr int32_t TlsCloseNotifyTimeout = 150;

  TTCPClient();
  ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  void SetHost(const std::string& host) { FHost = host; }
  [[nodiscard]] const std::string& GetHost() const noexcept { return FHost; }
  void SetPort(uint16_t port) noexcept { FPort = port; }
  [[nodiscard]] uint16_t GetPort() const noexcept { return FPort; }
  void SetIPVersion(TIPVersion version) noexcept { FIPVersion = version; }
  [[nodiscard]] TIPVersion GetIPVersion() const noexcept { return FIPVersion; }
  /// Milliseconds; 0 waits as long as the operating system's own connect does.
  void SetConnectTimeout(int32_t milliseconds) noexcept { FConnectTimeout = milliseconds; }
  [[nodiscard]] int32_t GetConnectTimeout() const noexcept { return FConnectTimeout; }
  /// Milliseconds for byte reads and for line reads given no time-out; 0 or negative: no limit.
  void SetReadTimeout(int32_t milliseconds) noexcept { FReadTimeout = milliseconds; }
  [[nodiscard]] int32_t GetReadTimeout() const noexcept { return FReadTimeout; }
  void SetMaxLineLength(int32_t length) noexcept { FMaxLineLength = length; }
  /// TLS for the next Connect; off by default.
  void SetTls(TTlsSettings settings) { FTls = std::move(settings); }
  [[nodiscard]] const TTlsSettings& GetTls() const noexcept { return FTls; }
  [[nodiscard]] int32_t GetMaxLineLength() const noexcept { return FMaxLineLength; }

  /// Resolves the host (numeric addresses and names, of the configured IP version), connects
  /// within the connect time-out and sets TCP_NODELAY; with TLS, performs the handshake within
  /// the connect time-out (TlsHandshakeTimeout when none is set). Raises ESocketError (and
  /// ETlsError for TLS failures, saying what failed: SBrokerAnsweredWithoutTls when the peer
  /// answered with something other than TLS, STlsKeyEncrypted for a client key that needs a
  /// password, which is never asked for); a connection left from before is closed first. The
  /// receive buffer starts empty.
  void Connect();
  /// Closes the socket and drops buffered bytes; harmless when not connected. Never throws.
  /// Over TLS the stream is first ended with close_notify (not the peer's answer awaited),
  /// unless the stream has failed or the socket has no room for it within
  /// TlsCloseNotifyTimeout.
  void Disconnect() noexcept;
  [[nodiscard]] bool Connected() const noexcept;

  /// Reads up to the terminator within Timeout ms (negative: the read time-out) and returns the
  /// bytes before it, with invalid UTF-8 replaced by U+FFFD. For the terminator LF a CR right
  /// before it is dropped too. On time-out returns empty text, keeps the partial line buffered and
  /// sets ReadLnTimedOut. A line longer than MaxLength bytes (negative: GetMaxLineLength) raises
  /// ELineTooLong and leaves its bytes in the buffer. A peer that closes before the terminator
  /// raises EConnClosedGracefully.
  [[nodiscard]] std::string ReadLine(char terminator = '\n', int32_t timeout = InfiniteTimeout,
                                     int32_t maxLength = -1);
  [[nodiscard]] bool ReadLnTimedOut() const noexcept { return FReadLnTimedOut; }

  /// Exactly Count bytes within the read time-out (measured per wait for more data), else
  /// EReadTimeout; EConnClosedGracefully when the peer closes first. Memory grows only with
  /// bytes that arrived.
  [[nodiscard]] std::string ReadBytes(std::size_t count);
  [[nodiscard]] uint8_t ReadByte();

  [[nodiscard]] bool InputBufferIsEmpty() const noexcept;
  /// Waits up to Timeout ms for bytes from the socket and buffers what came; true when bytes are
  /// buffered afterwards. Does not raise on a closed peer (CheckForDisconnect tells).
  bool CheckForDataOnSource(int32_t timeout);
  /// Raises EConnClosedGracefully when the peer has closed (or the socket is gone) and, unless
  /// IgnoreBuffer, no buffered bytes remain. Does not block and takes no bytes in.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

  struct TConnection;

  /// The receive buffer of the current connection, for a reader that parses bytes where they
  /// lie. Used by the one reading thread; it keeps the connection's buffer alive, not the
  /// connection open.
  class TInput {
   public:
    /// The bytes received and not yet consumed; valid until the next Consume or Receive.
    [[nodiscard]] std::string_view Unread() const noexcept;
    void Consume(std::size_t count) noexcept;
    /// Receives more bytes, waiting until Deadline when none are there yet. True when bytes came,
    /// false on time-out. Raises EConnClosedGracefully when the peer has closed and ESocketError
    /// when the receive failed.
    bool Receive(TDeadline& deadline);

   private:
    friend class TTCPClient;
    explicit TInput(std::shared_ptr<TConnection> connection) noexcept
        : FConnection(std::move(connection)) {}
    std::shared_ptr<TConnection> FConnection;
  };
  /// Raises EConnClosedGracefully when not connected.
  [[nodiscard]] TInput Input() const;

  /// Writes every byte, after setting the send time-out to SendTimeout ms when it is not -1 (it
  /// stays set for later writes; the socket option is touched only when the value changes).
  /// Writers take turns. Raises ESocketError; a write cut short after part of the bytes closes
  /// the connection, since the peer would take whatever comes next as the rest.
  void Write(std::string_view bytes, int32_t sendTimeout = -1);
  /// SO_SNDTIMEO in milliseconds; stays set for later writes.
  void SetSendTimeout(int32_t milliseconds);

 private:
  std::string FHost;
  uint16_t FPort = 0;
  TIPVersion FIPVersion = TIPVersion::IPv4;
  int32_t FConnectTimeout = 0;
  int32_t FReadTimeout = InfiniteTimeout;
  int32_t FMaxLineLength = DefaultMaxLineLength;
  bool FReadLnTimedOut = false;
  TTlsSettings FTls;
  std::atomic<int32_t> FSendTimeout{-1};

  // One TCP connection (TConnection): its socket, receive buffer, peer-closed flag and writers'
  // turn. Readers and writers hold a reference for the length of a call, so the descriptor is
  // closed (and can be reused by the system) only once nobody is inside a call on it;
  // Disconnect merely shuts it down.
  [[nodiscard]] std::shared_ptr<TConnection> CurrentConnection() const;
  [[nodiscard]] int32_t EffectiveReadTimeout(int32_t timeout) const noexcept;
  void StartTls(TConnection& connection, TDeadline& deadline) const;
  void WriteTls(TConnection& connection, std::string_view bytes);

  mutable std::mutex FConnectionLock;
  std::shared_ptr<TConnection> FConnection;
};

}  // namespace korvan
