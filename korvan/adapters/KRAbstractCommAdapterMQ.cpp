#include "korvan/adapters/KRAbstractCommAdapterMQ.h"

#include <algorithm>

#include "korvan/adapters/KRURLOptions.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {

TKRAbstractCommAdapterMQ::TKRAbstractCommAdapterMQ() : FParser(Decoder()) {}

void TKRAbstractCommAdapterMQ::ConfigureConnection() {
  TKRFrameLimits limits;
  limits.MaxLineLength = GetMaxLineLength() > 0 ? GetMaxLineLength() : DefaultMaxLineLength();
  limits.MaxHeaders = StrToIntDef(GetOption(OptionMaxHeaders), limits.MaxHeaders);
  int64_t size = 0;
  if (TryStrToInt64(GetOption(OptionMaxFrameSize), size)) limits.MaxFrameSize = size;
  FLimits = limits;
  FParser.Reset();
}

std::shared_ptr<IStompFrame> TKRAbstractCommAdapterMQ::ReadFrame(int32_t timeout,
                                                                 TDeadline* limit) {
  try {
    return ParseFrame(timeout, limit);
  } catch (...) {
    // The stream stands somewhere inside a frame: nothing after this point can be trusted,
    // neither on the wire nor in the buffer.
    FParser.Reset();
    CloseTransport();
    try {
      ConsumeInput(InputBytes().size());
    } catch (...) {
      // No connection was ever opened: there is nothing buffered either.
    }
    throw;
  }
}

std::shared_ptr<IStompFrame> TKRAbstractCommAdapterMQ::ParseFrame(int32_t timeout,
                                                                  TDeadline* limit) {
  using TPhase = TKRStompFrameParser::TPhase;
  // The wait for the start of a frame is the caller's; inside a frame every wait is
  // InFrameTimeout, never past the limit.
  TDeadline start(limit ? std::min(timeout, limit->Remaining()) : timeout);
  for (;;) {
    const TKRStompFrameParser::TResult result =
        FParser.Parse(InputBytes(), GetStompVersion(), FLimits);
    if (result.Heartbeats > 0) {
      if (ServerSendsHeartbeats()) HeartbeatReceived();
      if (TKRConnectionTrace* trace = GetConnectionTrace()) trace->HeartbeatsIn(result.Heartbeats);
    }
    ConsumeInput(result.Consumed);
    if (result.Frame) {
      if (TKRConnectionTrace* trace = GetConnectionTrace()) trace->Incoming(*result.Frame);
      // A broker closes the connection after an ERROR frame; nothing after it is read.
      if (result.Frame->GetCommand() == "ERROR") CloseTransport();
      return result.Frame;
    }

    const TPhase phase = FParser.Phase();
    if (phase == TPhase::Idle || phase == TPhase::CommandLine) {
      // A first line that has not ended is left for the next read, as with no frame at all.
      if (ReceiveInput(start)) continue;
      return nullptr;
    }
    TDeadline wait(limit ? std::min(InFrameTimeout, limit->Remaining()) : InFrameTimeout);
    if (ReceiveInput(wait)) continue;
    // The texts name the wait that ran out: InFrameTimeout, or what the limit had left of it.
    switch (phase) {
      case TPhase::Headers:
        throw EKRStompError(Format(STimedOutInsideFrameHeader, wait.Limit(),
                                   FParser.HeaderSoFar(InputBytes()).c_str()));
      case TPhase::TextBody:
        throw EKRStompError(Format(STimedOutInsideFrameBody, wait.Limit()));
      default:
        throw EKRStompError(Format(STimedOutInsideFrame, SReadTimedOut));
    }
  }
}

}  // namespace korvan
