#pragma once
// Reading of whole frames on top of the abstract adapter: the bytes the transport has received
// are handed to a frame parser where they lie, and the transport is asked for more only when
// they cannot complete the frame. Errors inside a frame close the connection: the stream is
// misaligned after them.
//
// Thread safety: as TKRAbstractCommAdapter; ReadFrame runs for the one reader holding the turn.

#include <memory>
#include <string_view>

#include "korvan/adapters/KRAbstractCommAdapter.h"
#include "korvan/wire/KRStompFrameParser.h"

namespace korvan {

class TKRAbstractCommAdapterMQ : public TKRAbstractCommAdapter {
 public:
  TKRAbstractCommAdapterMQ();

  /// Heart-beats, then the header, then the body by "content-length" or up to the NUL, then
  /// the NUL and the LF that end every frame from the broker.
  [[nodiscard]] std::shared_ptr<IStompFrame> ReadFrame(int32_t timeout,
                                                       TDeadline* limit = nullptr) override;

  /// The limits frames from the broker are held to.
  [[nodiscard]] const TKRFrameLimits& GetFrameLimits() const noexcept { return FLimits; }

 protected:
  /// Takes the frame limits from MaxLineLength and the URL options.
  void ConfigureConnection() override;

  /// The bytes received and not yet read.
  [[nodiscard]] virtual std::string_view InputBytes() = 0;
  virtual void ConsumeInput(std::size_t count) = 0;
  /// Receives more bytes, waiting until Deadline; false on time-out. Raises the transport's
  /// errors (the peer closed, the receive failed).
  virtual bool ReceiveInput(TDeadline& deadline) = 0;
  /// The longest line the transport accepts when MaxLineLength is not set.
  [[nodiscard]] virtual int32_t DefaultMaxLineLength() const = 0;
  /// Forgets a frame begun on an earlier connection.
  void ResetFrameParser() noexcept { FParser.Reset(); }

 private:
  [[nodiscard]] std::shared_ptr<IStompFrame> ParseFrame(int32_t timeout, TDeadline* limit);

  TKRStompFrameParser FParser;
  TKRFrameLimits FLimits;
};

}  // namespace korvan
