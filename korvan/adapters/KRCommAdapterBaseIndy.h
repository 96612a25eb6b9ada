#pragma once
// The communication adapter over one TCP connection: the socket steps the abstract adapter
// leaves open, on top of TTCPClient.
//
// Thread safety: as TKRAbstractCommAdapter.

#include <memory>
#include <optional>
#include <string>

#include "korvan/adapters/KRAbstractCommAdapterMQ.h"
#include "korvan/platform/KRTcpClient.h"

namespace korvan {

class TKRCommAdapterBaseIndy : public TKRAbstractCommAdapterMQ {
 public:
  /// The protocol of a broker URL that speaks STOMP over TLS.
  static constexpr char TlsProtocol[] = "stomp+ssl";

  TKRCommAdapterBaseIndy();
  ~TKRCommAdapterBaseIndy() override;

  /// Also takes host, port (0 when not a number; ERangeError outside 0..65535), IP version and,
  /// for stomp+ssl, the TLS settings of the tls.* options.
  void SetBrokerURI(std::shared_ptr<IURI> uri) override;
  /// Also "stomp+ssl" and "failover:(stomp+ssl".
  [[nodiscard]] bool SupportsProtocol(std::string_view protocol) const override;
  /// Opens TCP (closing any earlier socket), calls OnTransportConnected, then reads the broker's
  /// first frame within the connect wait and hands it to OnFrame. A connect time-out in use
  /// bounds the whole handshake. Raises ESocketError when TCP fails, EMQException
  /// "ReadOneMessage: received no data. No STOMP broker answered at HOST:PORT within the connect
  /// time-out of N ms." when no frame comes and EKRStompClientConnectError when
  /// the first frame is neither CONNECTED nor ERROR; the socket is closed after any failure.
  /// Over plain TCP an answer in TLS raises EKRStompClientConnectError SBrokerAnsweredWithTls,
  /// and a broker that ends the connection before a byte of answer raises EConnClosedGracefully
  /// SBrokerClosedWithoutAnswer (ESocketError SBrokerEndedWithoutAnswer for a reset).
  void Connect() override;
  /// Parks the receive thread and closes the TCP connection.
  void Disconnect() override;
  void Receive() override;
  void ReadOneMessage(int32_t timeout, bool raiseIfNoData) override;
  bool TryReadOneMessage(int32_t turnWait, int32_t timeout,
                         const std::function<bool()>& wanted) override;
  void ReceiveNoWait() override;
  /// Writes Data whole, after the others' writes; a write cut short closes the connection.
  void Send(std::string_view data, int32_t sendTimeout) override;
  uint64_t Post(std::string_view data) override;
  uint64_t Flush() override;
  [[nodiscard]] std::string GetAdapterClassName() const override;

  /// The TCP client.
  [[nodiscard]] TTCPClient& GetClient() noexcept { return *FClient; }

  /// The receive thread's step: within Timeout ms, the next frame (or nullptr), read when no
  /// other reader holds the turn. Errors inside a frame close the connection and are raised.
  /// BytesLeft tells whether received bytes still wait behind the frame: the connection is
  /// then readable whatever the peer did, and the next read is the one to find it closed.
  [[nodiscard]] std::shared_ptr<IStompFrame> ReadFrameForListener(int32_t timeout, bool& bytesLeft);
  /// Raises EConnClosedGracefully once the peer has closed and nothing received is left.
  void CheckForDisconnect();

 protected:
  /// Ends and joins the receive thread, closing the socket first so that a blocked read returns
  /// at once. The receive thread calls virtual functions of the adapter, so the most-derived
  /// class calls this first in its destructor, before any part of the object is torn down.
  void ShutdownReceiveThread() noexcept;

  void ConfigureConnection() override;
  void CreateReceiveThread() override;
  void ReadHeartbeatLine(int32_t timeout) override;
  [[nodiscard]] bool TransportOpen() const override;
  void CloseTransport() noexcept override;
  [[nodiscard]] std::string_view InputBytes() override;
  void ConsumeInput(std::size_t count) override;
  bool ReceiveInput(TDeadline& deadline) override;
  [[nodiscard]] int32_t DefaultMaxLineLength() const override;

 private:
  std::unique_ptr<TTCPClient> FClient;
  // The receive buffer of the current connection; used by the reader holding the turn.
  std::optional<TTCPClient::TInput> FInput;
  void RefuseTlsAnswer(TDeadline* limit);
  /// EMQException "ReadOneMessage: received no data." with the broker's address and the wait.
  [[noreturn]] void RaiseNoAnswer() const;
};

}  // namespace korvan
