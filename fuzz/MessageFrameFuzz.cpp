// A MESSAGE frame from a hostile broker turned into a message. The first byte picks the STOMP
// version (modulo 3: 1.0, 1.1, 1.2); the rest up to the first empty line is the header section
// after the command line, the rest after it the body. A header section the decoder refuses is
// skipped (the decoder has a target of its own). The mapping answers a frame it cannot turn into
// a message with EMQException and leaves the frame as it was; anything else that escapes counts
// as a crash.
//
// Every message built must keep the rules: a frame with content-length gives a bytes message, a
// text is valid UTF-8, the priority is 0..9, no standard header becomes a property. The message
// is then turned back into SEND headers, where the reserved names that a received message
// carries as properties (content-length, ack) are refused with EKRReservedProperty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "korvan/messages/KRMessage.h"
#include "korvan/messages/KRTextMessage.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRUtf8.h"
#include "korvan/transport/KRActiveMQMessageMapping.h"
#include "korvan/wire/KRStompDecoder.h"

namespace korvan::fuzz {
namespace {

constexpr TKRTransformationIDs Transformations{"jms-map-json", "jms-object-json"};

bool SameFrame(const IStompFrame& a, const IStompFrame& b) {
  return a.GetCommand() == b.GetCommand() && a.GetHeaders().Items() == b.GetHeaders().Items() &&
         a.GetBody() == b.GetBody();
}

void CheckMessage(const TKRMessage& message, const IStompFrame& frame) {
  KR_FUZZ_CHECK(message.GetJMSPriority() >= 0 && message.GetJMSPriority() <= 9);
  if (!frame.GetHeader("content-length").empty()) {
    KR_FUZZ_CHECK(message.GetKind() == TKRMessageKind::Bytes);
  }
  if (message.GetKind() == TKRMessageKind::Text) {
    KR_FUZZ_CHECK(IsValidUtf8(static_cast<const TKRTextMessage&>(message).Text()));
  }
  for (const TPrimitiveMapItem& property : message.Properties()) {
    KR_FUZZ_CHECK(!property.Name.empty());
    KR_FUZZ_CHECK(!IsActiveMQStandardHeader(property.Name));
    KR_FUZZ_CHECK(message.GetStringProperty(property.Name) == property.Value);
  }
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace korvan;
  using namespace korvan::fuzz;
  static TKRStompDecoder decoder;
  if (size == 0) return 0;

  const auto version = static_cast<TStompVersion>(1 + data[0] % 3);
  const std::string_view input = AsText(data + 1, size - 1);
  const std::size_t end = input.find("\n\n");
  std::string headerText = "MESSAGE\n";
  headerText.append(input.substr(0, end));
  headerText.append("\n\n");
  std::shared_ptr<IStompFrame> frame;
  try {
    frame = decoder.Decode(headerText, version);
  } catch (const EKRStompError&) {
    return 0;
  }
  if (end != std::string_view::npos) frame->SetBody(std::string(input.substr(end + 2)));
  const auto copy = std::make_shared<TKRStompFrame>(frame->GetCommand());
  copy->SetHeaders(frame->GetHeaders());
  copy->SetBody(frame->GetBody());

  std::shared_ptr<TKRMessage> message;
  try {
    message = MessageFromActiveMQFrame(*frame, Transformations, {});
  } catch (const EMQException&) {
    KR_FUZZ_CHECK(SameFrame(*frame, *copy));
    return 0;
  }
  KR_FUZZ_CHECK(message != nullptr);
  CheckMessage(*message, *copy);

  try {
    (void)ActiveMQMessageHeaders(*message, Transformations, version);
  } catch (const EKRReservedProperty&) {
  } catch (const EIntOverflow&) {
    // An expiration far beyond any real date does not fit milliseconds again.
  }
  return 0;
}
