#pragma once
// A connection: the application's handle on one STOMP connection to the broker. It owns the
// transport the factory made for it, connects at the first Start, keeps its sessions, offers
// every arriving message to them, and closes everything on Close. It also carries the
// connection-wide settings: client id, connect and send time-outs, header line limit, failover
// switch, message transformer and the transformation ids of map and object messages.
//
// Thread safety: the connection may be used from several threads at once. Start, Stop and Close
// may come from any thread, Close also from inside a listener; a second Close (also one that
// overlaps a Close in progress) returns at once. The settings are made before Start, but for the
// transformation ids, which may change at any time (a message mapped meanwhile uses the ids from
// before or after the change, never a mix). Messages
// are dispatched to the sessions on the thread that read their frame, one at a time: while the
// connection is started that is its receive thread alone (or the main thread delivering for it),
// which hands each message to its consumer's listener or queue.
//
// Made by Create (a std::shared_ptr), never directly: the transport calls back through a weak
// reference, so a message arriving while the connection goes away is dropped, and a listener may
// let go of the last reference to its connection.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvan/adapters/KRThreadSafe.h"
#include "korvan/session/KRMQInterfaces.h"
#include "korvan/transport/KRAbstractTransport.h"

namespace korvan {

class TKRAbstractSession;

using TSessionArray = std::vector<std::shared_ptr<ISession>>;

class TKRAbstractConnection : public IEnableFailoverProtocol,
                              public IMaxLineLength,
                              public IHeartbeat,
                              public IMessageTransformerSupport,
                              public IConnectionInfo,
                              public IConnection,
                              public ITransportListenerSupport,
                              public IStoppable,
                              public IStartable,
                              public std::enable_shared_from_this<TKRAbstractConnection> {
 public:
  ~TKRAbstractConnection() override;
  TKRAbstractConnection(const TKRAbstractConnection&) = delete;
  TKRAbstractConnection& operator=(const TKRAbstractConnection&) = delete;

  // IEnableFailoverProtocol
  [[nodiscard]] bool GetEnableFailoverProtocol() const override;
  void SetEnableFailoverProtocol(bool value) override;
  // IMaxLineLength: given to the adapter at the next connect; 0 keeps the adapter's limit.
  [[nodiscard]] int32_t GetMaxLineLength() const override { return FMaxLineLength; }
  void SetMaxLineLength(int32_t value) override;
  // IHeartbeat
  void SendHeartbeat() override;
  void CheckHeartbeat() override;
  bool ReceiveHeartbeat(int32_t timeout) override;
  // IMessageTransformerSupport
  [[nodiscard]] std::shared_ptr<IMessageTransformer> GetMessageTransformer() const override;
  void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) override;
  /// Raise EIllegalArgumentException for the id the other kind uses.
  void SetMapTransformationID(const std::string& id) override;
  void SetObjectTransformationID(const std::string& id) override;
  // IConnectionInfo
  [[nodiscard]] bool IsConnected() const override;
  [[nodiscard]] std::string GetSessionID() const override;
  [[nodiscard]] std::string GetServer() const override;
  [[nodiscard]] TStompVersion GetProtocolVersion() const override;
  // IConnection, IStartable, IStoppable, ITransportListenerSupport
  void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) override;
  [[nodiscard]] std::shared_ptr<IExceptionListener> GetExceptionListener() const override;
  void AddTransportListener(std::shared_ptr<ITransportListener> listener) override;
  void RemoveTransportListener(const std::shared_ptr<ITransportListener>& listener) override;
  [[nodiscard]] std::string GetClientID() const override;
  void SetClientID(const std::string& id) override;
  /// Connects when the transport is not connected, then starts every session. A failure to
  /// connect raises EMQException "The connection has failed due to a transport problem: ..."
  /// and is raised again by every operation that needs an open connection until a Start
  /// succeeds.
  void Start() override;
  void Stop() override;
  void Close() override;
  [[nodiscard]] std::shared_ptr<ISession> CreateSession(bool transacted,
                                                        TAcknowledgeMode acknowledgeMode) override;
  [[nodiscard]] std::shared_ptr<ISession> CreateSession(TAcknowledgeMode acknowledgeMode) override;

  // For the factory.
  /// Milliseconds for connecting; a value other than the current one is used from now on.
  void SetConnectTimeout(int32_t milliseconds);
  void SetSendTimeout(int32_t milliseconds) { FSendTimeout = milliseconds; }
  void SetClientIDInternal(const std::string& id);

  // For sessions, producers and consumers.
  [[nodiscard]] const std::shared_ptr<TKRAbstractTransport>& GetClient() const noexcept {
    return FClient;
  }
  [[nodiscard]] bool IsStarted() const noexcept { return FStarted; }
  [[nodiscard]] int32_t GetSendTimeout() const noexcept { return FSendTimeout; }
  [[nodiscard]] TSessionArray GetSessions() const;
  void RemoveSession(const ISession* session);
  /// The next number for naming a temporary destination: 0, 1, 2, ...
  [[nodiscard]] int64_t NextTemporaryNumber() { return FSequence.NextValue(); }
  /// Raises EMQException unless a client id was set.
  void CheckDurableSubscriberClientID() const;
  void UnsubscribeDurable(const std::string& destinationText, const std::string& subscriptionName);
  /// Hands Message to the session whose consumer (or queue browser) subscribed for it. Raises
  /// EIllegalStateException "Found no matching consumer ..." when none did.
  void DispatchToSessions(const std::shared_ptr<IMessage>& message);
  /// In the receive thread's delivery: every session hands its waiting messages to listeners.
  void DeliverWaiting();
  /// A consumer's listener (or the transformer before it) raised Error for a message from
  /// Destination: the exception listener gets EKRListenerException "The message listener of a
  /// consumer of ... raised: ...", or standard error the same text when there is none. Runs on
  /// the thread of the delivery, under no lock.
  void ReportListenerError(const TKRAbstractSession& session,
                           const std::shared_ptr<IDestination>& destination,
                           const std::exception_ptr& error) noexcept;

  void CheckConnectionNotClosed() const;
  void CheckConnectionOpen() const;

 protected:
  /// Takes ownership of Client, which must not be shared with another connection.
  explicit TKRAbstractConnection(std::shared_ptr<TKRAbstractTransport> client);
  /// Installs the message handler; called by Create once the object is shared.
  void Attach();

  [[nodiscard]] virtual std::shared_ptr<ISession> DoCreateSession(
      bool transacted, TAcknowledgeMode acknowledgeMode) = 0;
  virtual void CloseSessions();
  void CheckNotStarted() const;

 private:
  // A session and the views the connection calls it through, looked up once.
  struct TSessionEntry {
    std::shared_ptr<ISession> Session;
    IStartable* Startable;
    IStoppable* Stoppable;
    TKRAbstractSession* Own;
  };
  using TSessionList = std::vector<TSessionEntry>;

  void AddSession(const std::shared_ptr<ISession>& session);
  /// The transport's news of the link: browsers end with a loss; the listeners are told, on the
  /// main thread when deliveries go there.
  void OnLinkEvent(TLinkEvent event, const std::string& text);
  void TellListeners(TLinkEvent event, const std::string& text);
  /// The session list as it is now; changes replace the list, so a loop over a snapshot never
  /// sees a session removed under it.
  [[nodiscard]] std::shared_ptr<const TSessionList> SessionSnapshot() const;

  std::atomic<bool> FClosed{false};
  int32_t FConnectTimeout = 0;
  bool FConnectTimeoutSet = false;
  int32_t FMaxLineLength = 0;
  int32_t FSendTimeout = -1;
  std::atomic<bool> FStarted{false};
  std::shared_ptr<TKRAbstractTransport> FClient;
  std::atomic<bool> FFailed{false};
  TKRThreadSafeIntegerSequence FSequence;
  bool FClientIDSpecified = false;

  mutable std::mutex FLock;  // guards the fields below
  std::string FFailureText;
  std::string FClientID;
  std::shared_ptr<const TSessionList> FSessions;
  std::shared_ptr<IMessageTransformer> FMessageTransformer;
  std::shared_ptr<IExceptionListener> FExceptionListener;
  std::vector<std::shared_ptr<ITransportListener>> FTransportListeners;

  std::mutex FStartLock;    // one Start at a time
  std::mutex FConnectLock;  // one Connect or Disconnect of the transport at a time
};

}  // namespace korvan
