#pragma once
// The byte stream of a plain TCP connection. The socket blocks on writes, bounded by SO_SNDTIMEO,
// and is read without blocking after a poll.
//
// Thread safety: as TByteStream; SetSendTimeout and Write are called in the writers' turn.

#include "korvan/platform/KRByteStream.h"

namespace korvan {

class TPlainStream final : public TByteStream {
 public:
  /// Takes ownership of a connected, blocking socket.
  explicit TPlainStream(int socket) noexcept : TByteStream(socket) {}

  [[nodiscard]] TStreamResult Write(std::string_view bytes) override;
  /// Sets SO_SNDTIMEO, touching the socket option only when the value changes. Raises
  /// ESocketError when the option cannot be set.
  void SetSendTimeout(int32_t milliseconds) override;
  /// A send that timed out before its first byte has sent nothing.
  [[nodiscard]] bool UnsentWriteLeavesStreamWhole() const noexcept override { return true; }

 protected:
  [[nodiscard]] TStreamResult ReceiveNow(char* data, std::size_t size, TReadiness& wanted) override;

 private:
  // The send time-out last set on the socket; -1: the system's default.
  int32_t FAppliedSendTimeout = -1;
};

}  // namespace korvan
