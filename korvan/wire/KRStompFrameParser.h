#pragma once
// Cuts frames out of the bytes a broker sends: heart-beat EOLs, then the command line, the
// header lines up to the empty line, the body (by "content-length" or up to the NUL) and the
// NUL LF that end every frame. It knows nothing of sockets: the caller hands it whatever bytes
// it has, and it answers with a frame or with "more bytes needed", remembering how far it
// scanned, so a frame that arrives in many small pieces is still scanned once. The header block
// is decoded where it lies in the input.
//
// Used by one thread at a time (the connection's one reader).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/wire/KRStompInterfaces.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

/// What a broker's frame may cost at most. A frame beyond a limit is refused before its memory
/// is spent.
struct TKRFrameLimits {
  /// Longest command or header line in bytes, without its LF and a CR before it.
  int32_t MaxLineLength = 16384;
  /// Most header lines in one frame.
  int32_t MaxHeaders = 10000;
  /// Most bytes of one frame, from its command to the end of its body.
  int64_t MaxFrameSize = int64_t{128} * 1024 * 1024;
};

class TKRStompFrameParser final {
 public:
  /// Header blocks are decoded by Decoder.
  explicit TKRStompFrameParser(std::shared_ptr<IStompDecoder> decoder);

  /// Where parsing stopped for want of bytes; decides what a time-out there means.
  enum class TPhase : uint8_t {
    Idle,         // no byte of a frame yet (heart-beats only)
    CommandLine,  // inside the first line
    Headers,      // after the first line, before the empty line
    TextBody,     // a body without content-length, before its NUL
    Trailer,      // a counted body, or the NUL LF after a body
  };

  struct TResult {
    /// The whole frame, or nullptr when more bytes are needed.
    std::shared_ptr<IStompFrame> Frame;
    /// Bytes at the front of the input that are done with; the caller drops them before the
    /// next call (heart-beats, and the frame when one came).
    std::size_t Consumed = 0;
    /// Heart-beat EOLs among them.
    int32_t Heartbeats = 0;
  };

  /// Parses the start of Input, which begins where the previous call's consumed bytes ended.
  /// Raises EKRStompError for a malformed frame or one beyond the limits, and ELineTooLong for a
  /// line longer than MaxLineLength. After an error the stream is misaligned: the caller closes
  /// it and calls Reset before parsing another stream.
  [[nodiscard]] TResult Parse(std::string_view input, TStompVersion version,
                              const TKRFrameLimits& limits);

  /// Forgets a frame begun earlier.
  void Reset() noexcept;

  [[nodiscard]] TPhase Phase() const noexcept { return FPhase; }

  /// The complete header lines of the frame begun so far, each ended by LF, without CRs and with
  /// invalid UTF-8 repaired: the text a time-out inside the header reports.
  [[nodiscard]] std::string HeaderSoFar(std::string_view input) const;

 private:
  [[nodiscard]] bool ScanHeader(std::string_view frame, const TKRFrameLimits& limits);
  void DecodeHeader(std::string_view frame, TStompVersion version, const TKRFrameLimits& limits);
  [[nodiscard]] bool ScanBody(std::string_view frame, const TKRFrameLimits& limits);

  std::shared_ptr<IStompDecoder> FDecoder;
  TPhase FPhase = TPhase::Idle;
  // Offsets from the first byte of the frame.
  std::size_t FLineStart = 0;  // the line being scanned
  std::size_t FLineScan = 0;   // end of the bytes of that line known to hold no LF
  std::size_t FHeaderEnd = 0;  // just after the empty line
  std::size_t FBodyScan = 0;   // end of the bytes of a text body known to hold no NUL
  std::size_t FBodyEnd = 0;    // the NUL after the body, once its place is known
  int32_t FHeaderLines = 0;
  bool FCarriageReturns = false;  // a line ended by CR LF: the CR must go before decoding
  bool FTextBody = false;         // no content-length: the body is UTF-8 text up to the NUL
  std::shared_ptr<IStompFrame> FFrame;
};

}  // namespace korvan
