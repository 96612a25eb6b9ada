#include "korvan/wire/KRStompFrameParser.h"

#include <cstring>
#include <utility>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan {

namespace {

// The header text as a line reader would have returned it: the CR before each LF dropped and
// invalid UTF-8 repaired. LF and CR are ASCII, so repairing the whole block at once equals
// repairing line by line.
std::string CleanHeaderText(std::string_view block) {
  std::string text;
  text.reserve(block.size());
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t lineFeed = block.find(LINE_SEP, start);
    const std::size_t end = lineFeed == std::string_view::npos ? block.size() : lineFeed;
    std::size_t length = end - start;
    if (lineFeed != std::string_view::npos && length > 0 && block[end - 1] == '\r') --length;
    text.append(block.substr(start, length));
    if (lineFeed == std::string_view::npos) break;
    text.push_back(LINE_SEP);
    start = end + 1;
  }
  return ReplaceInvalidUtf8(std::move(text));
}

[[noreturn]] void RaiseTooLarge(const TKRFrameLimits& limits) {
  throw EKRStompError(Format(SFrameTooLarge, static_cast<long long>(limits.MaxFrameSize)));
}

bool OverLineLimit(std::size_t length, const TKRFrameLimits& limits) noexcept {
  return limits.MaxLineLength > 0 && length > static_cast<std::size_t>(limits.MaxLineLength);
}

bool OverSizeLimit(std::size_t size, const TKRFrameLimits& limits) noexcept {
  return limits.MaxFrameSize >= 0 && size > static_cast<uint64_t>(limits.MaxFrameSize);
}

}  // namespace

TKRStompFrameParser::TKRStompFrameParser(std::shared_ptr<IStompDecoder> decoder)
    : FDecoder(std::move(decoder)) {}

void TKRStompFrameParser::Reset() noexcept {
  FPhase = TPhase::Idle;
  FLineStart = FLineScan = FHeaderEnd = FBodyScan = FBodyEnd = 0;
  FHeaderLines = 0;
  FCarriageReturns = false;
  FTextBody = false;
  FFrame.reset();
}

TKRStompFrameParser::TResult TKRStompFrameParser::Parse(std::string_view input,
                                                        TStompVersion version,
                                                        const TKRFrameLimits& limits) {
  TResult result;
  std::size_t lead = 0;
  if (FPhase == TPhase::Idle) {
    // Empty lines before a frame are heart-beats. A CR at the very end may still turn out to
    // begin one.
    while (lead < input.size()) {
      if (input[lead] == LINE_SEP) {
        ++lead;
      } else if (input[lead] == '\r' && lead + 1 < input.size() && input[lead + 1] == LINE_SEP) {
        lead += 2;
      } else {
        if (input[lead] != '\r' || lead + 1 < input.size()) FPhase = TPhase::CommandLine;
        break;
      }
      ++result.Heartbeats;
    }
    result.Consumed = lead;
    if (FPhase == TPhase::Idle) return result;
  }

  const std::string_view frame = input.substr(lead);
  if (FPhase == TPhase::CommandLine || FPhase == TPhase::Headers) {
    if (!ScanHeader(frame, limits)) return result;
    DecodeHeader(frame, version, limits);
  }
  if (!ScanBody(frame, limits)) return result;

  const std::size_t bodyEnd = FBodyEnd;
  if (static_cast<uint8_t>(frame[bodyEnd]) != END_SEP) {
    throw EKRStompError(Format(SInvalidTrailingEndSep, static_cast<uint8_t>(frame[bodyEnd]),
                               static_cast<int>(END_SEP)));
  }
  // ActiveMQ ends every frame with NUL LF, so one more byte follows and must be the LF.
  if (frame[bodyEnd + 1] != LINE_SEP) {
    throw EKRStompError(Format(SInvalidTrailingLineSep, static_cast<uint8_t>(frame[bodyEnd + 1]),
                               static_cast<int>(LINE_SEP)));
  }
  std::string body(frame.substr(FHeaderEnd, bodyEnd - FHeaderEnd));
  // Without content-length the body is text: it comes out as valid UTF-8.
  if (FTextBody) body = ReplaceInvalidUtf8(std::move(body));
  FFrame->SetBody(std::move(body));
  result.Frame = std::move(FFrame);
  result.Consumed = lead + bodyEnd + 2;
  Reset();
  return result;
}

// Scans the command and header lines up to the empty line; false when it has not arrived yet.
bool TKRStompFrameParser::ScanHeader(std::string_view frame, const TKRFrameLimits& limits) {
  const char* const bytes = frame.data();
  for (;;) {
    const auto* lineFeed = FLineScan < frame.size()
                               ? static_cast<const char*>(std::memchr(bytes + FLineScan, LINE_SEP,
                                                                      frame.size() - FLineScan))
                               : nullptr;
    if (lineFeed == nullptr) {
      FLineScan = frame.size();
      std::size_t length = frame.size() - FLineStart;
      // A CR at the end may be dropped with the LF that follows it.
      if (length > 0 && frame.back() == '\r') --length;
      if (OverLineLimit(length, limits)) throw ELineTooLong(SMaxLineLengthExceeded);
      return false;
    }
    const auto end = static_cast<std::size_t>(lineFeed - bytes);
    std::size_t length = end - FLineStart;
    if (length > 0 && bytes[end - 1] == '\r') {
      --length;
      FCarriageReturns = true;
    }
    if (OverLineLimit(length, limits)) throw ELineTooLong(SMaxLineLengthExceeded);
    FLineStart = FLineScan = end + 1;
    if (OverSizeLimit(FLineStart, limits)) RaiseTooLarge(limits);
    if (FPhase == TPhase::CommandLine) {
      FPhase = TPhase::Headers;
    } else if (length == 0) {
      FHeaderEnd = FLineStart;
      return true;
    } else if (++FHeaderLines > limits.MaxHeaders && limits.MaxHeaders >= 0) {
      throw EKRStompError(Format(STooManyHeaders, limits.MaxHeaders));
    }
  }
}

void TKRStompFrameParser::DecodeHeader(std::string_view frame, TStompVersion version,
                                       const TKRFrameLimits& limits) {
  std::string_view block = frame.substr(0, FHeaderEnd);
  std::string cleaned;
  if (FCarriageReturns || !IsValidUtf8(block)) {
    cleaned = CleanHeaderText(block);
    block = cleaned;
  }
  FFrame = FDecoder->Decode(block, version);

  const int32_t contentLength = FFrame->GetContentLength();
  // A negative length has no meaning in STOMP; reading on would misframe the stream.
  if (contentLength < 0) throw EKRStompError(Format(SInvalidContentLength, contentLength));
  if (OverSizeLimit(FHeaderEnd + static_cast<std::size_t>(contentLength), limits)) {
    RaiseTooLarge(limits);
  }
  if (contentLength > 0) {
    FPhase = TPhase::Trailer;
    FBodyEnd = FHeaderEnd + static_cast<std::size_t>(contentLength);
  } else {
    FPhase = TPhase::TextBody;
    FBodyScan = FHeaderEnd;
  }
}

// Finds the end of the body; true once the body and the two bytes after it are there.
bool TKRStompFrameParser::ScanBody(std::string_view frame, const TKRFrameLimits& limits) {
  if (FPhase == TPhase::TextBody) {
    const auto* nul = FBodyScan < frame.size()
                          ? static_cast<const char*>(std::memchr(frame.data() + FBodyScan, END_SEP,
                                                                 frame.size() - FBodyScan))
                          : nullptr;
    if (nul == nullptr) {
      FBodyScan = frame.size();
      if (OverSizeLimit(FBodyScan, limits)) RaiseTooLarge(limits);
      return false;
    }
    FBodyEnd = static_cast<std::size_t>(nul - frame.data());
    if (OverSizeLimit(FBodyEnd, limits)) RaiseTooLarge(limits);
    FPhase = TPhase::Trailer;
    FTextBody = true;
  }
  return frame.size() >= FBodyEnd + 2;
}

std::string TKRStompFrameParser::HeaderSoFar(std::string_view input) const {
  if (FPhase != TPhase::Headers) return {};
  return CleanHeaderText(input.substr(0, FLineStart));
}

}  // namespace korvan
