#pragma once
// A blocking TCP client with a receive buffer: the byte transport under the STOMP adapter.
// It knows nothing of STOMP. The bytes travel through a byte stream (KRByteStream.h): plain TCP
// over POSIX sockets and poll, or, with TLS settings, TLS through OpenSSL (when the library was
// built with it).
//
// Thread safety: one reading thread at a time (the caller serialises reads: they share the
// receive buffer) while any number of threads write: writes take turns, so each Write goes out
// whole or, when it was cut short, the connection is closed. Bytes written while another write
// is in progress go out together with its next write, in the order they came. Connect and the
// setters other than SetSendTimeout are called by one thread at a time while nobody reads or
// writes; SetSendTimeout takes the writers' turn; Disconnect may come from any thread and wakes a
// read or write blocked on the socket.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRIPVersion.h"
#include "korvan/platform/KRTlsStream.h"

namespace korvan {

class TTCPClient final {
 public:
  /// Default of the longest line a reader of this stream accepts, in bytes.
  static constexpr int32_t DefaultMaxLineLength = 16384;
  /// A time-out of this value (or any negative value) means "wait without limit".
  static constexpr int32_t InfiniteTimeout = -1;
  /// Milliseconds a TLS handshake may take when no connect time-out is set.
  static constexpr int32_t TlsHandshakeTimeout = 15000;
  /// Milliseconds Disconnect waits at most for room in the socket for its TLS close_notify.
  static constexpr int32_t TlsCloseNotifyTimeout = korvan::TlsCloseNotifyTimeout;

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
  /// The longest line the reader of this connection accepts (the adapter's frame limits take
  /// it as their default); the client itself reads no lines.
  void SetMaxLineLength(int32_t length) noexcept { FMaxLineLength = length; }
  [[nodiscard]] int32_t GetMaxLineLength() const noexcept { return FMaxLineLength; }
  /// Whether the next Connect sets TCP_NODELAY (on by default); off leaves Nagle's algorithm
  /// on.
  void SetNoDelay(bool noDelay) noexcept { FNoDelay = noDelay; }
  [[nodiscard]] bool GetNoDelay() const noexcept { return FNoDelay; }
  /// TLS for the next Connect; off by default.
  void SetTls(TTlsSettings settings) { FTls = std::move(settings); }
  [[nodiscard]] const TTlsSettings& GetTls() const noexcept { return FTls; }

  /// Resolves the host (numeric addresses and names, of the configured IP version), connects
  /// within the connect time-out and sets TCP_NODELAY; with TLS, performs the handshake within
  /// the connect time-out (TlsHandshakeTimeout when none is set). Raises ESocketError (and
  /// ETlsError for TLS failures, saying what failed: SBrokerAnsweredWithoutTls when the peer
  /// answered with something other than TLS, STlsKeyEncrypted for a client key that needs a
  /// password, which is never asked for); a connection left from before is closed first. The
  /// receive buffer starts empty. After SetNoDelay(false) TCP_NODELAY stays off.
  void Connect();
  /// Closes the socket and drops buffered bytes; harmless when not connected. Never throws.
  /// Over TLS the stream is first ended with close_notify (not the peer's answer awaited),
  /// unless the stream has failed or the socket has no room for it within
  /// TlsCloseNotifyTimeout.
  void Disconnect() noexcept;
  [[nodiscard]] bool Connected() const noexcept;

  /// Raises EConnClosedGracefully when the peer has closed (or the socket is gone) and, unless
  /// IgnoreBuffer, no buffered bytes remain. Does not block; takes no bytes in unless
  /// IgnoreBuffer, which takes in what has come, since the end may lie behind it.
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
  /// the connection, since the peer would take whatever comes next as the rest (over TLS any
  /// write that fails does, since OpenSSL has sealed the bytes into a record).
  void Write(std::string_view bytes, int32_t sendTimeout = -1);
  /// Queues Bytes (copied) to go out after everything written or queued before, without
  /// writing: the next Write or Flush takes them along. Returns the offset just after them in
  /// the connection's stream of bytes (see WrittenEnd). Raises ESocketError when not connected
  /// or after a write failed.
  uint64_t Post(std::string_view bytes);
  /// Writes whatever is queued (waiting for the writer in progress, which may take it along);
  /// returns WrittenEnd, which then covers every byte queued before the call. Raises as Write.
  uint64_t Flush();
  /// The offset just after the last byte of the current connection handed to the socket: a
  /// byte at an offset below it has gone out. 0 when not connected.
  [[nodiscard]] uint64_t WrittenEnd() const noexcept;
  /// The send time-out in milliseconds (0 or negative: none), a limit on a write that makes no
  /// progress; stays set for later writes. Waits for a write in progress.
  void SetSendTimeout(int32_t milliseconds);

 private:
  std::string FHost;
  uint16_t FPort = 0;
  TIPVersion FIPVersion = TIPVersion::IPv4;
  int32_t FConnectTimeout = 0;
  int32_t FMaxLineLength = DefaultMaxLineLength;
  bool FNoDelay = true;
  TTlsSettings FTls;
  std::atomic<int32_t> FSendTimeout{-1};

  // One connection (TConnection): its byte stream, receive buffer and writers' turn. Readers and
  // writers hold a reference for the length of a call, so the descriptor is closed (and can be
  // reused by the system) only once nobody is inside a call on it; Disconnect merely shuts it
  // down.
  [[nodiscard]] std::shared_ptr<TConnection> CurrentConnection() const;
  void WriteInTurn(TConnection& c, std::unique_lock<std::mutex>& lock, std::string_view bytes,
                   uint64_t end, bool alone);
  void WriteQueued(TConnection& c, std::unique_lock<std::mutex>& lock);
  static std::string TakeQueued(TConnection& c);
  static void KeepSpare(TConnection& c, std::string batch) noexcept;
  void DrainQueued(TConnection& c, std::unique_lock<std::mutex>& lock);

  mutable std::mutex FConnectionLock;
  std::shared_ptr<TConnection> FConnection;
};

}  // namespace korvan
