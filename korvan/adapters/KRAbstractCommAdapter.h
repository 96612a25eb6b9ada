#pragma once
// Everything of a communication adapter except the socket: settings, events, heart-beat
// bookkeeping, version checks, receive-thread control and the reading of a frame header.
//
// Thread safety: settings are made by the owner before connecting. Afterwards one thread reads
// (a caller of Receive/ReadOneMessage/ReceiveNoWait, or the receive thread) while another may
// send; two writers must be serialised by their callers. StartListening, StopListening,
// IsListening, CheckHeartbeat and HeartbeatReceived may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "korvan/adapters/KRCommInterfaces.h"
#include "korvan/adapters/KRThread.h"
#include "korvan/platform/KROptionList.h"

namespace korvan {

class TKRAbstractCommAdapter : public IStompCommAdapter {
 public:
  /// Every read inside a frame (header lines after the first, body, trailing bytes) waits at
  /// most this long.
  static constexpr int32_t InFrameTimeout = 5000;

  TKRAbstractCommAdapter();
  ~TKRAbstractCommAdapter() override;
  TKRAbstractCommAdapter(const TKRAbstractCommAdapter&) = delete;
  TKRAbstractCommAdapter& operator=(const TKRAbstractCommAdapter&) = delete;

  // IMaxLineLength
  [[nodiscard]] int32_t GetMaxLineLength() const override { return FMaxLineLength; }
  void SetMaxLineLength(int32_t value) override { FMaxLineLength = value; }

  // IStompCommAdapter
  void SetOnTransportConnected(TTransportConnectedEvent handler) override;
  [[nodiscard]] TTransportConnectedEvent GetOnTransportConnected() const override;
  void SetUserValue(int64_t value) override { FUserValue = value; }
  [[nodiscard]] int64_t GetUserValue() const override { return FUserValue; }
  void SetOnFrame(TFrameEvent handler) override;
  [[nodiscard]] TFrameEvent GetOnFrame() const override;
  void SetConnectTimeout(int32_t milliseconds) override { FConnectTimeout = milliseconds; }
  [[nodiscard]] int32_t GetConnectTimeout() const override { return FConnectTimeout; }
  void SetOutgoingHeartbeat(int32_t milliseconds) override { FOutgoingHeartbeat = milliseconds; }
  [[nodiscard]] int32_t GetOutgoingHeartbeat() const override { return FOutgoingHeartbeat; }
  void SetIncomingHeartbeat(int32_t milliseconds) override { FIncomingHeartbeat = milliseconds; }
  [[nodiscard]] int32_t GetIncomingHeartbeat() const override { return FIncomingHeartbeat; }
  [[nodiscard]] TStompVersion GetStompVersion() const override;
  void SetStompVersion(TStompVersion version) override { FStompVersion = version; }
  void SetBrokerURI(std::shared_ptr<IURI> uri) override;
  [[nodiscard]] std::shared_ptr<IURI> GetBrokerURI() const override { return FBrokerURI; }
  [[nodiscard]] bool GetDispatchInReceiveThread() const override {
    return FDispatchInReceiveThread;
  }
  void SetDispatchInReceiveThread(bool value) override { FDispatchInReceiveThread = value; }
  [[nodiscard]] bool GetUseConnectTimeout() const override { return FUseConnectTimeout; }
  void SetUseConnectTimeout(bool value) override { FUseConnectTimeout = value; }
  /// True for "stomp" and "failover:(stomp", compared exactly.
  [[nodiscard]] bool SupportsProtocol(std::string_view protocol) const override;
  [[nodiscard]] bool IsConnected() const override { return FConnected; }
  [[nodiscard]] bool IsListening() const override;
  [[nodiscard]] std::string GetOption(std::string_view name) const override;
  void StartListening() override;
  void StopListening() override;
  void SendHeartbeat() override;
  void CheckHeartbeat() override;
  [[nodiscard]] bool ServerExpectsHeartbeats() const override { return FOutgoingHeartbeat > 0; }
  [[nodiscard]] bool ServerSendsHeartbeats() const override { return FIncomingHeartbeat > 0; }
  void HeartbeatReceived() override;
  bool ReceiveHeartbeat(int32_t timeout) override;
  [[nodiscard]] bool SupportsVersion(TStompVersion version) const override;
  void RequireVersion(TStompVersion version) const override;

  /// Calls OnFrame with Frame. OnFrame must be set before any frame is read.
  void DispatchFrame(const std::shared_ptr<IStompFrame>& frame);
  /// Reads one whole frame: waits up to Timeout ms for its first line, then InFrameTimeout for
  /// every further read. Returns nullptr when no frame began in time.
  [[nodiscard]] virtual std::shared_ptr<IStompFrame> ReadFrame(int32_t timeout) = 0;

 protected:
  /// ConnectTimeout when it is in use and positive, otherwise 5000 ms.
  [[nodiscard]] int32_t ConnectedFrameTimeout() const;

  /// One line ended by LF, without the LF and a CR before it; empty text and ReadLineTimedOut
  /// on time-out.
  [[nodiscard]] virtual std::string ReadLine(int32_t timeout) = 0;
  [[nodiscard]] virtual bool ReadLineTimedOut() const = 0;
  /// The body up to its terminating NUL, which is consumed.
  [[nodiscard]] virtual std::string ReadBodyUntilTerminator() = 0;
  [[nodiscard]] virtual std::string ReadBodyBytes(int32_t count) = 0;
  /// Reads one byte and requires END_SEP.
  virtual void ReadEndSeparator() = 0;
  /// Reads one byte and requires LINE_SEP.
  virtual void ReadLineSeparator() = 0;
  virtual void ConfigureConnection() {}
  virtual void CreateReceiveThread() {}
  /// Reads one line that must be empty; calls HeartbeatReceived when it came in time.
  virtual void ReadHeartbeatLine(int32_t timeout) = 0;

  /// The command line and header lines of the next frame, decoded; nullptr when no frame began
  /// within Timeout ms. Empty lines before the frame are heart-beats.
  [[nodiscard]] std::shared_ptr<IStompFrame> ReadFrameHeader(int32_t timeout);
  [[nodiscard]] std::string WaitForFirstLine(int32_t timeout);

  void SetConnected() { FConnected = true; }
  [[nodiscard]] TKRThread* ReceiveThread() const noexcept { return FReceiveThread.get(); }
  void SetReceiveThread(std::unique_ptr<TKRThread> thread) { FReceiveThread = std::move(thread); }
  /// Ends the receive thread and waits for it. The thread calls virtual functions of the
  /// adapter, so the most-derived class ends it first in its destructor, while the whole object
  /// is still intact.
  void DestroyReceiveThread() noexcept;
  void CallTransportConnected();

 private:
  int32_t FConnectTimeout = 0;
  bool FUseConnectTimeout = false;
  int32_t FMaxLineLength = 0;
  TStompVersion FStompVersion = 1;
  bool FDispatchInReceiveThread;
  std::shared_ptr<IStompDecoder> FDecoder;
  std::shared_ptr<IURI> FBrokerURI;
  int32_t FOutgoingHeartbeat = 0;
  int32_t FIncomingHeartbeat = 0;
  // Written by the reading thread, read by CheckHeartbeat on another: a stale value only
  // delays the verdict by one check.
  std::atomic<uint32_t> FLastHeartbeat{0};
  std::atomic<bool> FHeartbeatSeen{false};
  TKROptionList FOptions;
  int64_t FUserValue = 0;
  TTransportConnectedEvent FOnTransportConnected;
  TFrameEvent FOnFrame;
  std::unique_ptr<TKRThread> FReceiveThread;
  std::atomic<bool> FConnected{false};
};

}  // namespace korvan
