#include "korvan/adapters/KRAbstractCommAdapterMQ.h"

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {

std::shared_ptr<IStompFrame> TKRAbstractCommAdapterMQ::ReadFrame(int32_t timeout) {
  std::shared_ptr<IStompFrame> frame = ReadFrameHeader(timeout);
  if (!frame) return nullptr;

  const int32_t contentLength = frame->GetContentLength();
  if (contentLength == 0) {
    frame->SetBody(ReadBodyUntilTerminator());
  } else {
    // A negative length has no meaning in STOMP; reading on would misframe the stream.
    if (contentLength < 0) throw EKRStompError(Format(SInvalidContentLength, contentLength));
    frame->SetBody(ReadBodyBytes(contentLength));
    ReadEndSeparator();
  }
  // ActiveMQ ends every frame with NUL LF, so one more byte is read and must be the LF.
  ReadLineSeparator();
  return frame;
}

}  // namespace korvan
