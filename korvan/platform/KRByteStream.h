#pragma once
// A byte stream over a connected socket, the one interface of the plain (KRPlainStream.h) and
// the TLS (KRTlsStream.h) transport under TTCPClient. It knows nothing of STOMP and raises
// nothing while moving bytes: a read or a write says what it came to as a TStreamResult.
//
// Thread safety: one reading thread and one writing thread at a time (the TCP client gives
// writers turns) may use a stream at once; Close, Abandon and Ended may be called from any
// thread and wake a read or write waiting on the socket.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korvan/platform/KRClock.h"

namespace korvan {

enum class TStreamStatus : uint8_t {
  Done,       ///< Count bytes (at least one) were read or written
  TimedOut,   ///< nothing moved before the deadline or the send time-out
  Closed,     ///< the peer ended the stream in order: no more bytes will come
  Truncated,  ///< the stream ended without its orderly end (TLS without close_notify)
  Failed      ///< the stream broke; Reason says why
};

struct TStreamResult {
  TStreamResult() = default;
  TStreamResult(TStreamStatus status, std::size_t count = 0, std::string reason = {})
      : Status(status), Count(count), Reason(std::move(reason)) {}

  TStreamStatus Status = TStreamStatus::Done;
  std::size_t Count = 0;
  /// For Failed: the reason, as the system or OpenSSL gives it ("Connection reset by peer").
  std::string Reason;
};

class TByteStream {
 public:
  /// Closes the socket. Readers and writers hold the stream for the length of a call, so the
  /// descriptor is closed (and can be reused by the system) only once nobody is inside one.
  virtual ~TByteStream();
  TByteStream(const TByteStream&) = delete;
  TByteStream& operator=(const TByteStream&) = delete;

  /// Reads up to Size bytes into Data, waiting until Deadline when none are there yet. The
  /// socket is asked first without waiting, so a busy stream costs no poll and no clock; after a
  /// read that emptied it (fewer bytes than asked for), the next read waits for it first
  /// instead, so a stream that brings one small frame at a time costs no receive that finds
  /// nothing. After an end or a failure every read says Closed.
  [[nodiscard]] TStreamResult Read(char* data, std::size_t size, TDeadline& deadline);
  /// Writes some of Bytes (not empty): Done with the count written, TimedOut when the send
  /// time-out passed without progress, or Failed.
  [[nodiscard]] virtual TStreamResult Write(std::string_view bytes) = 0;
  /// Milliseconds a write may wait for room without progress; 0 or negative: no limit. Called
  /// in the writers' turn.
  virtual void SetSendTimeout(int32_t milliseconds) = 0;
  /// Whether a write that failed before its first byte leaves the stream as it was. False where
  /// the stream has taken the bytes in before it could send them (TLS seals them into a record
  /// that must go out whole).
  [[nodiscard]] virtual bool UnsentWriteLeavesStreamWhole() const noexcept = 0;

  /// Whether the peer has closed the stream or the socket has failed, asked without blocking and
  /// without taking bytes in: data nobody has asked for stays in the kernel, where TCP pushes
  /// back on the peer. Bytes received and held inside the stream count as not closed.
  [[nodiscard]] bool PeerHasClosed();
  /// Ends the stream (over TLS with close_notify first, unless the stream has failed) and shuts
  /// the socket down. Any thread; never throws.
  void Close() noexcept;
  /// Shuts the socket down without an orderly end: for a stream that can no longer be trusted,
  /// such as one whose write was cut short. Any thread; never throws.
  void Abandon() noexcept;
  /// True once the stream has ended, failed or been closed here: no more bytes will come.
  [[nodiscard]] bool Ended() const noexcept { return FEnded; }

 protected:
  enum class TReadiness : uint8_t { Readable, Writable };

  /// Takes ownership of a connected socket.
  explicit TByteStream(int socket) noexcept : FSocket(socket) {}
  [[nodiscard]] int Socket() const noexcept { return FSocket; }
  /// Waits until the socket is ready or Deadline passes; a signal restarts the wait with the
  /// time left. 1 when ready, 0 on time-out, -1 with errno on failure.
  [[nodiscard]] int WaitUntil(TReadiness readiness, TDeadline& deadline) const;
  [[nodiscard]] static std::string SystemReason(int error);

  /// One receive that does not wait: what Read would return with a deadline already passed.
  /// On TimedOut, Wanted says what the socket must become before the next try (a TLS read may
  /// have to write first).
  [[nodiscard]] virtual TStreamResult ReceiveNow(char* data, std::size_t size,
                                                 TReadiness& wanted) = 0;
  /// Whether bytes received from the socket are held inside the stream, not read yet.
  [[nodiscard]] virtual bool HoldsReceivedBytes() { return false; }
  /// Ends the stream the protocol's way before the socket is shut down; never throws.
  virtual void EndInOrder() noexcept {}

 private:
  const int FSocket;
  std::atomic<bool> FEnded{false};
  // The last read took fewer bytes than it asked for: the socket was empty after it.
  std::atomic<bool> FDrained{false};
};

}  // namespace korvan
