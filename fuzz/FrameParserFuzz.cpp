// The frame parser against any byte stream a broker could send, fed the way a socket delivers
// it: in pieces cut at arbitrary points. The first byte picks the STOMP version, the next two the
// limits (small ones, so that every limit is met); the rest is the stream. The stream is parsed
// once whole and once in pieces whose sizes come from a generator seeded by the input: both must
// give the same frames, the same heart-beat count and the same error, since the parser resumes
// where it stopped (heart-beat counts only when the stream did not fail). EKRStompError and
// ELineTooLong are its answers to a malformed stream; any other exception escapes and counts as a
// crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompFrameParser.h"

namespace korvan::fuzz {
namespace {

struct TFrameSeen {
  std::string Command;
  std::vector<TStompHeaderItem> Headers;
  std::string Body;
  bool operator==(const TFrameSeen&) const = default;
};

struct TOutcome {
  std::vector<TFrameSeen> Frames;
  int64_t Heartbeats = 0;
  std::string Error;
  // Heart-beats met by the call that failed are not counted (the connection ends there), so
  // after an error the counts of the two runs may differ by the ones just before it.
  bool operator==(const TOutcome& other) const {
    return Frames == other.Frames && Error == other.Error &&
           (!Error.empty() || Heartbeats == other.Heartbeats);
  }
};

TFrameSeen Seen(const IStompFrame& frame) {
  TFrameSeen seen{frame.GetCommand(), {}, frame.GetBody()};
  const TStompHeaders& headers = frame.GetHeaders();
  for (int32_t i = 0; i < headers.Count(); ++i) seen.Headers.push_back(headers[i]);
  return seen;
}

// Feeds Stream to a parser in pieces of the sizes Next() gives (0: the rest at once), dropping
// what each call consumed, as the adapter does with its receive buffer.
template <typename NextPiece>
TOutcome Parse(std::string_view stream, TStompVersion version, const TKRFrameLimits& limits,
               NextPiece&& next) {
  TOutcome outcome;
  TKRStompFrameParser parser(std::make_shared<TKRStompDecoder>());
  std::string buffer;
  std::size_t fed = 0;
  try {
    while (fed < stream.size()) {
      std::size_t piece = next();
      if (piece == 0 || piece > stream.size() - fed) piece = stream.size() - fed;
      buffer.append(stream.substr(fed, piece));
      fed += piece;
      for (;;) {
        const TKRStompFrameParser::TResult result = parser.Parse(buffer, version, limits);
        KR_FUZZ_CHECK(result.Consumed <= buffer.size());
        buffer.erase(0, result.Consumed);
        outcome.Heartbeats += result.Heartbeats;
        if (!result.Frame) break;
        // A text body may grow in its repair: U+FFFD takes three bytes for one bad byte.
        KR_FUZZ_CHECK(static_cast<int64_t>(result.Frame->GetBody().size()) <=
                      3 * limits.MaxFrameSize);
        outcome.Frames.push_back(Seen(*result.Frame));
      }
    }
  } catch (const EKRStompError& e) {
    outcome.Error = e.what();
  } catch (const ELineTooLong& e) {
    outcome.Error = e.what();
  }
  return outcome;
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace korvan;
  if (size < 3) return 0;
  const auto version = static_cast<TStompVersion>(data[0] % 3 + 1);
  TKRFrameLimits limits;
  limits.MaxLineLength = 4 + data[1] % 128;
  limits.MaxHeaders = data[2] % 16;
  limits.MaxFrameSize = 16 + (data[1] / 128 + data[2] / 16) * 64;
  const std::string_view stream = fuzz::AsText(data + 3, size - 3);

  const fuzz::TOutcome whole = fuzz::Parse(stream, version, limits, [] { return std::size_t{0}; });
  uint32_t state = 2166136261u;
  for (const uint8_t byte : stream) state = (state ^ byte) * 16777619u;
  const fuzz::TOutcome pieces = fuzz::Parse(stream, version, limits, [&state] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 7;
  });
  if (!(whole == pieces)) {
    std::fprintf(stderr, "whole: %zu frames, %lld heart-beats, error [%s]\n", whole.Frames.size(),
                 static_cast<long long>(whole.Heartbeats), whole.Error.c_str());
    std::fprintf(stderr, "pieces: %zu frames, %lld heart-beats, error [%s]\n", pieces.Frames.size(),
                 static_cast<long long>(pieces.Heartbeats), pieces.Error.c_str());
  }
  KR_FUZZ_CHECK(whole == pieces);
  return 0;
}
