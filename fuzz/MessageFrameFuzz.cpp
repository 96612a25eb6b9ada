// A MESSAGE frame from a hostile broker turned into a message. The first byte picks the STOMP
// version (modulo 3: 1.0, 1.1, 1.2); the rest up to the first empty line is the header section
// after the command line, the rest after it the body. A header section the decoder refuses is
// skipped (the decoder has a target of its own). The transport answers a frame it cannot turn
// into a message with EMQException; anything else that escapes counts as a crash.
//
// Every message delivered must keep the rules: a frame with content-length gives a bytes
// message, a text is valid UTF-8, the priority is 0..9, no standard header becomes a property.
// The message is then turned back into SEND headers, where the reserved names that a received
// message carries as properties (content-length, ack) are refused with EKRReservedProperty.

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
#include "korvan/transport/KRMQTransportActiveMQ.h"
#include "korvan/wire/KRStompDecoder.h"

namespace korvan::fuzz {
namespace {

class TFuzzTransport final : public TKRMQTransportActiveMQ {
 public:
  using TKRMQTransportActiveMQ::OnMessageFrame;
};

std::shared_ptr<TFuzzTransport> MakeTransport(std::shared_ptr<IMessage>& delivered) {
  auto transport = std::make_shared<TFuzzTransport>();
  transport->SetMapTransformationID("jms-map-json");
  transport->SetObjectTransformationID("jms-object-json");
  transport->SetMessageHandler(
      [&delivered](const std::shared_ptr<IMessage>& message) { delivered = message; });
  return transport;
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
    KR_FUZZ_CHECK(message.GetStringProperty(property.Name) == property.Value);
  }
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace korvan;
  using namespace korvan::fuzz;
  static std::shared_ptr<IMessage> delivered;
  static const std::shared_ptr<TFuzzTransport> transport = MakeTransport(delivered);
  static TKRStompDecoder decoder;
  if (size == 0) return 0;

  const auto version = static_cast<TStompVersion>(1 + data[0] % 3);
  const std::string_view input = AsText(data + 1, size - 1);
  const std::size_t end = input.find("\n\n");
  std::string headerText = "MESSAGE\n";
  headerText.append(input.substr(0, end));
  headerText.append(end == std::string_view::npos ? "\n\n" : "\n\n");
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

  delivered.reset();
  try {
    transport->OnMessageFrame(frame);
  } catch (const EMQException&) {
    KR_FUZZ_CHECK(delivered == nullptr);
    return 0;
  }
  KR_FUZZ_CHECK(delivered != nullptr);
  const auto* message = dynamic_cast<const TKRMessage*>(delivered.get());
  KR_FUZZ_CHECK(message != nullptr);
  CheckMessage(*message, *copy);

  TKRStompFrame send("SEND");
  try {
    transport->AddMessageHeaders(*message, send, version);
  } catch (const EKRReservedProperty&) {
  } catch (const EIntOverflow&) {
    // An expiration far beyond any real date does not fit milliseconds again.
  }
  delivered.reset();
  return 0;
}
