#pragma once
// The STOMP protocol over a communication adapter: CONNECT and CONNECTED with version and
// heart-beat negotiation, SEND, receipts, ERROR frames, DISCONNECT, subscriptions,
// acknowledgements and transactions. The transport derives from it and turns MESSAGE frames into
// messages (OnMessageFrame).
//
// Thread safety: public operations are called by one application thread at a time. HandleFrame
// runs on the thread that read the frame (the caller during Connect and receipt waits, the
// receive thread's dispatch otherwise). Only the receipt counter is locked.
//
// Must be owned by a std::shared_ptr (the adapter calls back through a weak reference, so a
// frame arriving while the client is being destroyed is dropped, never delivered to freed
// memory).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvan/adapters/KRThreadSafe.h"
#include "korvan/client/KRConnectionParams.h"
#include "korvan/client/KRStompConnection.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

class TKRConnectWithFailoverSupport;

/// The acknowledgement choice of a subscription: 0 auto, 1 client, 2 client-individual; any
/// other value is sent as "client".
using TAckMode = uint8_t;

class TKRStompClient : public TKRStompConnection,
                       public std::enable_shared_from_this<TKRStompClient> {
 public:
  static constexpr int32_t DefaultPort = 61613;

  TKRStompClient();
  ~TKRStompClient() override;

  [[nodiscard]] bool IsConnected() const;
  [[nodiscard]] std::shared_ptr<IURI> GetBrokerURI() const;
  /// The URL option Name (ignoring case) of the adapter's copy of the options.
  [[nodiscard]] std::string GetOption(std::string_view name) const;
  [[nodiscard]] bool GetEnableFailoverProtocol() const noexcept { return FEnableFailoverProtocol; }
  /// Raises EMQException once the adapter is connected.
  void SetEnableFailoverProtocol(bool value);

  /// The adapter's URI and credentials as TKRStompConnection sets them, and a new option list.
  void SetURI(const std::shared_ptr<IURI>& uri) override;
  /// Connects the adapter and completes the STOMP handshake; a failover URL runs the failover
  /// loop (when enabled). Raises the socket, protocol and broker errors.
  void Connect() override;
  /// Sends DISCONNECT (once) and closes the adapter; nothing when not connected.
  void Disconnect() override;

  /// Sends one SEND frame; with a receipt (asked for, or send.receipt=true) waits for it.
  void SendToDestination(const std::string& destination, std::string body,
                         const std::vector<TStompHeaderItem>& headers, bool omitContentLength,
                         bool receipt, int32_t sendTimeout);

  [[nodiscard]] bool GetConnected() const noexcept { return FConnected; }
  [[nodiscard]] const std::string& GetSessionID() const noexcept { return FSessionID; }
  [[nodiscard]] const std::string& GetServer() const noexcept { return FServer; }

  void SendHeartbeat();
  /// Requires STOMP 1.1, then checks that the broker's last sign of life is recent enough.
  void CheckHeartbeat();
  bool ReceiveHeartbeat(int32_t timeout);

  // Subscriptions, acknowledgements and transactions.
  void SendSubscribe(const std::string& destination, TAckMode ackMode, bool noLocal,
                     const std::string& selector, const std::string& subscriptionId);
  virtual void SendUnsubscribe(const std::string& subscriptionId);
  /// Removes a durable subscription by name; implemented by the transport.
  virtual void UnsubscribeDurable(const std::string& destination, const std::string& name) = 0;
  void SendAck(const std::string& ackId, const std::string& subscriptionId,
               const std::string& transactionId);
  void SendNack(const std::string& ackId, const std::string& subscriptionId,
                const std::vector<std::string>& extraHeaders, const std::string& transactionId);
  void SendBegin(const std::string& transactionId);
  void SendCommit(const std::string& transactionId);
  void SendAbort(const std::string& transactionId);

 protected:
  /// Called with every MESSAGE frame; implemented by the transport.
  virtual void OnMessageFrame(const std::shared_ptr<IStompFrame>& frame) = 0;

  /// Every frame the adapter reads comes here.
  void HandleFrame(const std::shared_ptr<IStompFrame>& frame);
  /// Encodes for the adapter's version and writes; raises when not connected (but CONNECT).
  void SendFrame(const IStompFrame& frame, int32_t sendTimeout);
  /// Adds a configured receipt, sends, and waits for the receipt.
  void SendWithReceipt(IStompFrame& frame);
  void WaitForReceipt(const std::string& expected, const std::string& timeoutOptionName);
  /// "id.<n>.<ticks>", n counting from 0 across the client's commands.
  [[nodiscard]] std::string NextId();
  /// "<command in lower case>.receipt.<NextId>" when the URL asks for the command's receipt.
  [[nodiscard]] std::string ReceiptIdFor(const std::string& command);
  /// The UNSUBSCRIBE that removes a durable subscription by name: activemq.subscriptionName,
  /// and under STOMP 1.2 also "id". STOMP 1.1 cannot express it (EMQException).
  void SendDurableUnsubscribe(const std::string& name);

 private:
  void SendConnectFrame();
  void NegotiateHeartbeat(const std::string& value);
  void SendTransactionFrame(const char* command, const std::string& transactionId);

  bool FConnected = false;
  std::string FSessionID;
  std::string FServer;
  std::unique_ptr<TKRConnectWithFailoverSupport> FFailoverSupport;
  bool FEnableFailoverProtocol = false;
  bool FSendReceipt = false;
  TKRThreadSafeIntegerSequence FReceiptSequence;
  bool FReceiptReceived = false;
  std::string FLastReceiptID;
  TKRReceiptConfiguration FReceiptConfiguration;
  TKRConnectionParams FConnectionParams;
};

}  // namespace korvan
