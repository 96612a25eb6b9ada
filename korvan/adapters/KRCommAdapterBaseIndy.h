#pragma once
// The communication adapter over one TCP connection: the socket steps the abstract adapter
// leaves open, on top of TTCPClient.
//
// Thread safety: as TKRAbstractCommAdapter. The client's read time-out is shared state: a
// heart-beat wait and frame reading on another thread must not overlap.

#include <memory>
#include <string>

#include "korvan/adapters/KRAbstractCommAdapterMQ.h"
#include "korvan/platform/KRTcpClient.h"

namespace korvan {

class TKRCommAdapterBaseIndy : public TKRAbstractCommAdapterMQ {
 public:
  TKRCommAdapterBaseIndy();
  ~TKRCommAdapterBaseIndy() override;

  /// Also takes host, port (0 when not a number; ERangeError outside 0..65535) and IP version.
  void SetBrokerURI(std::shared_ptr<IURI> uri) override;
  /// Opens TCP (closing any earlier socket), calls OnTransportConnected, then reads the broker's
  /// first frame within the connect wait and hands it to OnFrame. Raises ESocketError when TCP
  /// fails and EMQException "ReadOneMessage: received no data." when no frame comes; the socket
  /// is closed after any failure.
  void Connect() override;
  /// Parks the receive thread and closes the TCP connection.
  void Disconnect() override;
  void Receive() override;
  void ReadOneMessage(int32_t timeout, bool raiseIfNoData) override;
  void ReceiveNoWait() override;
  void Send(std::string_view data, int32_t sendTimeout) override;
  [[nodiscard]] std::string GetAdapterClassName() const override;

  /// The TCP client; the receive thread checks it for a closed peer.
  [[nodiscard]] TTCPClient& GetClient() noexcept { return *FClient; }

 protected:
  /// Ends and joins the receive thread, closing the socket first so that a blocked read returns
  /// at once. The receive thread calls virtual functions of the adapter, so the most-derived
  /// class calls this first in its destructor, before any part of the object is torn down.
  void ShutdownReceiveThread() noexcept;

  [[nodiscard]] std::string ReadLine(int32_t timeout) override;
  [[nodiscard]] bool ReadLineTimedOut() const override;
  [[nodiscard]] std::string ReadBodyUntilTerminator() override;
  [[nodiscard]] std::string ReadBodyBytes(int32_t count) override;
  void ReadEndSeparator() override;
  void ReadLineSeparator() override;
  void ConfigureConnection() override;
  void CreateReceiveThread() override;
  void ReadHeartbeatLine(int32_t timeout) override;

 private:
  /// One byte read within InFrameTimeout.
  [[nodiscard]] uint8_t ReadTrailingByte();

  std::unique_ptr<TTCPClient> FClient;
};

}  // namespace korvan
