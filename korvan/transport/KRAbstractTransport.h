#pragma once
// The STOMP client that speaks in messages: it turns a message into a SEND frame and a MESSAGE
// frame into a message, and maps destinations to STOMP destination names and back. The rules of
// a broker come from a subclass (TKRMQTransportActiveMQ).
//
// Thread safety: as TKRStompClient. The message handler and the transformation ids are set
// before Connect and only read afterwards. PublishMessage may be called from several threads at
// once. A MESSAGE frame is turned into a message on the thread that read it; the receive
// operations return the message of the frame they read themselves, so receives on several
// threads never see each other's messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvan/client/KRStompClient.h"
#include "korvan/messages/KRMsgInterfaces.h"
#include "korvan/transport/KRActiveMQMessageMapping.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {

class TKRMessage;

/// Receives every message built from a MESSAGE frame.
using TMessageHandler = std::function<void(const std::shared_ptr<IMessage>&)>;

class TKRAbstractTransport : public TKRStompClient {
 public:
  /// Takes a new adapter of the registry's default class; raises EKRNoCommAdapterInstalled when
  /// no adapter class is registered.
  TKRAbstractTransport();
  ~TKRAbstractTransport() override;

  [[nodiscard]] const TMessageHandler& GetMessageHandler() const noexcept {
    return FMessageHandler;
  }
  /// Set before the first MESSAGE arrives.
  void SetMessageHandler(TMessageHandler handler) { FMessageHandler = std::move(handler); }
  /// Called where the receive thread delivers, after the adapter's RequestDelivery: the owner
  /// hands on there what it kept back. Set before Connect.
  void SetDeliveryRequestHandler(std::function<void()> handler) {
    FDeliveryRequestHandler = std::move(handler);
  }
  /// The "transformation" header values that mark a map and an object message; empty by
  /// default. They may change at any time, also while the receive thread maps frames: a reader
  /// takes them together, as one snapshot that no later change alters.
  struct TTransformationIDs {
    std::string Map;
    std::string Object;
  };
  [[nodiscard]] std::shared_ptr<const TTransformationIDs> GetTransformationIDs() const;
  [[nodiscard]] std::string GetMapTransformationID() const { return GetTransformationIDs()->Map; }
  [[nodiscard]] std::string GetObjectTransformationID() const {
    return GetTransformationIDs()->Object;
  }
  void SetMapTransformationID(std::string value);
  void SetObjectTransformationID(std::string value);

  /// The bytes a message carries as its body: the text of a text message, the content of the
  /// others.
  [[nodiscard]] static std::string_view MessageBody(const TKRMessage& message) noexcept;

  /// Sends Message to the destination named DestinationName (no "?name=value" parameters) as one
  /// SEND frame; a persistent message waits for its RECEIPT. SendTimeout is in ms, -1 for none.
  /// Every check runs before anything is written.
  /// With Completion the send is asynchronous (SendToDestinationAsync).
  void PublishMessage(const IMessage& message, const std::string& destinationName,
                      int32_t sendTimeout, TSendCompletion completion = {});
  /// As above for a message known to be one of the library's.
  void PublishMessage(const TKRMessage& message, const std::string& destinationName,
                      int32_t sendTimeout, TSendCompletion completion = {});
  /// As above with Body in place of the message's own body (which is not looked at): the
  /// message gives the headers, of the kind of the body.
  void PublishMessage(const TKRMessage& message, std::string_view body,
                      const std::string& destinationName, int32_t sendTimeout,
                      TSendCompletion completion = {});

  /// The asynchronous PublishMessage of Message with Fields set (a copy of it without its
  /// "subscription" property, as a producer sends it), its frame encoded straight into a buffer
  /// (EncodeSendFrame). False, with nothing done and Completion left as it was, when that does
  /// not apply: no adapter yet, a frame trace on, or a frame the transport must make.
  bool PublishAsyncDirect(const TKRMessage& message, const TKRSendFields& fields,
                          const std::string& destinationName, TSendCompletion& completion);

  /// Reads one frame, waiting as long as it takes; the message when it was a MESSAGE.
  [[nodiscard]] std::shared_ptr<IMessage> ReceiveMessage();
  /// Reads one frame arriving within Timeout ms; the message when it was a MESSAGE, nullptr when
  /// it was another frame or nothing came.
  [[nodiscard]] std::shared_ptr<IMessage> ReceiveMessageTimeout(int32_t timeout);
  /// Reads one frame only when its bytes are already waiting.
  [[nodiscard]] std::shared_ptr<IMessage> ReceiveMessageNoWait();

  /// The "expires" header as a date-time; 0 when absent, 0 or not an integer.
  [[nodiscard]] virtual TDateTime GetExpiration(const IStompFrame& frame) const = 0;
  /// Adds the headers and the body of Message to Frame for the STOMP Version.
  void MessageToFrame(const IMessage& message, TKRStompFrame& frame, TStompVersion version) const;
  /// Whether EncodeSendFrame encodes Message's SEND frame; otherwise (this default) the
  /// transport makes it only as a frame.
  [[nodiscard]] virtual bool EncodesSendFrame(const TKRMessage& /*message*/) const { return false; }
  /// Appends the SEND frame of PublishAsyncDirect to Output (see EncodeActiveMQSend), with the
  /// receipt ReceiptID when not empty. Only for a message EncodesSendFrame accepts.
  virtual void EncodeSendFrame(std::string& output, std::string_view destination,
                               const TKRMessage& message, const TKRSendFields& fields,
                               std::string_view body, TStompVersion version,
                               std::string_view receiptID) const;
  /// The headers part of MessageToFrame.
  virtual void AddMessageHeaders(const TKRMessage& message, TKRStompFrame& frame,
                                 TStompVersion version) const = 0;
  /// Raises EKRReservedProperty for a name the broker keeps for itself.
  virtual void CheckPropertyName(const std::string& name) const = 0;
  /// True for the headers that become message fields rather than properties.
  [[nodiscard]] virtual bool IsStandardHeader(std::string_view name) const = 0;
  [[nodiscard]] virtual std::shared_ptr<IDestination> CreateDestinationFromStompName(
      const std::string& name) const = 0;
  [[nodiscard]] virtual std::string GetDestinationName(
      const std::shared_ptr<IDestination>& destination) const = 0;

 protected:
  /// Message as one of the library's message classes; EMQException "Unsupported Message Type"
  /// for any other class.
  [[nodiscard]] static const TKRMessage& KnownMessage(const IMessage& message);
  void OnDeliveryRequest() override;
  /// Forgets the message of the receive in progress on this thread, if any.
  void ClearLastMessage() noexcept;
  /// Hands Message to the receive in progress on this thread (if any) and to the handler.
  void DeliverMessage(const std::shared_ptr<IMessage>& message);

 private:
  class TReceiveScope;

  TMessageHandler FMessageHandler;
  std::function<void()> FDeliveryRequestHandler;
  mutable std::mutex FTransformationLock;
  std::shared_ptr<const TTransformationIDs> FTransformationIDs =
      std::make_shared<const TTransformationIDs>();
};

}  // namespace korvan
