#pragma once
// The transport with Apache ActiveMQ's STOMP conventions: message fields as the headers
// correlation-id, expires, persistent, priority, reply-to, type, timestamp, redelivered and
// message-id; the property names the broker keeps for itself; the destination prefixes /queue/,
// /topic/, /temp-queue/, /temp-topic/, /remote-temp-queue/ and /remote-temp-topic/; map and
// object messages marked by a "transformation" header. The mapping itself lives in
// KRActiveMQMessageMapping; this class hands it the transformation ids and delivers its messages.
//
// Thread safety: as TKRAbstractTransport.

#include <memory>
#include <string>
#include <string_view>

#include "korvan/transport/KRAbstractTransport.h"
#include "korvan/transport/KRActiveMQMessageMapping.h"

namespace korvan {

class TKRMQTransportActiveMQ : public TKRAbstractTransport {
 public:
  TKRMQTransportActiveMQ() = default;

  [[nodiscard]] TDateTime GetExpiration(const IStompFrame& frame) const override;
  [[nodiscard]] bool EncodesSendFrame(const TKRMessage& message) const override;
  void EncodeSendFrame(std::string& output, std::string_view destination, const TKRMessage& message,
                       const TKRSendFields& fields, std::string_view body, TStompVersion version,
                       std::string_view receiptID) const override;
  void AddMessageHeaders(const TKRMessage& message, TKRStompFrame& frame,
                         TStompVersion version) const override;
  void CheckPropertyName(const std::string& name) const override;
  [[nodiscard]] bool IsStandardHeader(std::string_view name) const override;
  /// Raises EMQException for a name without a known prefix; nullptr for the broker's own
  /// temporary destinations (/temp-queue/, /temp-topic/).
  [[nodiscard]] std::shared_ptr<IDestination> CreateDestinationFromStompName(
      const std::string& name) const override;
  /// Queues and topics may name several destinations separated by commas (a part in double
  /// quotes may hold one): "a,b" gives "/queue/a,/queue/b", while blanks belong to the name:
  /// "order events" gives "/queue/order events". Empty for nullptr.
  [[nodiscard]] std::string GetDestinationName(
      const std::shared_ptr<IDestination>& destination) const override;

  /// Removes the durable subscription Name (STOMP 1.0 and 1.2; not expressible in 1.1).
  void UnsubscribeDurable(const std::string& destination, const std::string& name) override;

 protected:
  /// Builds the message of a MESSAGE frame (MessageFromActiveMQFrame) and delivers it. The frame
  /// is used up: its body and header texts move into the message (a frame of another IStompFrame
  /// class is copied).
  void OnMessageFrame(const std::shared_ptr<IStompFrame>& frame) override;
};

}  // namespace korvan
