#pragma once
// The STOMP protocol over a communication adapter: CONNECT and CONNECTED with version and
// heart-beat negotiation, SEND, receipts, ERROR frames, DISCONNECT, subscriptions,
// acknowledgements and transactions. The transport derives from it and turns MESSAGE frames into
// messages (OnMessageFrame).
//
// Thread safety: Connect, Disconnect and the setters are called by one thread at a time. Sending
// (SEND, acknowledgements, subscriptions, transactions, heart-beats) may come from several
// threads at once: frames go out whole, and receipt waits of several threads are each handed
// their own RECEIPT. HandleFrame runs on the thread that read the frame (the caller during
// Connect and receipt waits when nothing listens, the receive thread's delivery otherwise).
// While the receive thread listens it alone reads: a receipt wait sleeps until the reader hands
// it its RECEIPT (on the main thread, while serving the deliveries queued for it).
//
// Must be owned by a std::shared_ptr (the adapter calls back through a weak reference, so a
// frame arriving while the client is being destroyed is dropped, never delivered to freed
// memory).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvan/adapters/KRThreadSafe.h"
#include "korvan/adapters/KRURI.h"
#include "korvan/client/KRConnectionParams.h"
#include "korvan/client/KRStompConnection.h"
#include "korvan/platform/KRRing.h"
#include "korvan/wire/KRStompFrame.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

class TKRConnectWithFailoverSupport;

/// The acknowledgement choice of a subscription: 0 auto, 1 client, 2 client-individual; any
/// other value is sent as "client".
using TAckMode = uint8_t;

/// A condition that frames read from the broker may fulfil, with its own lock: called with a time
/// point, it waits on its condition variable at most until then and returns whether the condition
/// holds (a time point already past only tests it).
using TFrameCondition = std::function<bool(std::chrono::steady_clock::time_point until)>;

/// What became of the link to the broker: lost and being made again (with the reason), made
/// again (with the broker's URL), or lost for good (with the text of the loss). Failover URLs
/// only but for Failed, which any connection reports.
enum class TLinkEvent : uint8_t { Interrupted, Resumed, Failed };
using TLinkEventHandler = std::function<void(TLinkEvent event, const std::string& text)>;

/// The text of the exception an ERROR frame raises: its "message" header, then a blank and the
/// lines of its body that add to the message (leading lines that only repeat it, and everything
/// from the first line of a Java stack trace on, are left out), then "receipt:" and the
/// "receipt" header when there is one.
[[nodiscard]] std::string ErrorFrameText(std::string_view message, std::string_view body,
                                         std::string_view receipt);

class TKRStompClient : public TKRStompConnection,
                       public std::enable_shared_from_this<TKRStompClient> {
 public:
  static constexpr int32_t DefaultPort = StompDefaultPort;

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
  /// Connects to one member of a failover URL (the failover loop's attempt): its URI, then the
  /// STOMP handshake.
  void ConnectMember(const std::shared_ptr<IURI>& member);
  /// Stops a failover connect loop that runs on another thread (the connection's Close calls
  /// it): Connect then raises "Connecting was cancelled ...". When no loop runs, the next one
  /// stops before its first attempt. Also ends reconnecting for good. Any thread.
  void CancelConnect() noexcept;
  /// Sends DISCONNECT (once) and closes the adapter; nothing when not connected.
  void Disconnect() override;

  // Reconnecting. A client connected through a failover URL makes the connection again when the
  // receive thread finds it lost: it connects to a member as at the first connect (with
  // maxReconnectAttempts), subscribes again every subscription still open, in the order they
  // were made, with the same frames, and sends again every SEND still waiting for its RECEIPT,
  // whose caller goes on waiting. Meanwhile calls that need the broker wait for it up to the
  // failover URL's timeout.
  /// Told of every loss and recovery (see TLinkEvent) on the thread that found it: the receive
  /// thread, or the thread that read an ERROR. Set before Connect.
  void SetLinkEventHandler(TLinkEventHandler handler) { FLinkEventHandler = std::move(handler); }
  /// Counts the connections made: 1 after the first connect, one more after each reconnect.
  [[nodiscard]] uint32_t GetLinkGeneration() const noexcept {
    return FLinkGeneration.load(std::memory_order_acquire);
  }
  /// True while the connection is being made again.
  [[nodiscard]] bool IsReconnecting() const;
  /// Whether deliveries (and link events) belong on the main thread: a main-thread waker was
  /// installed when the adapter was made.
  [[nodiscard]] bool DeliversOnMainThread() const {
    return !Adapter().GetDispatchInReceiveThread();
  }

  /// Sends one SEND frame: destination, content-length (unless omitted), Headers in order by the
  /// AddHeader rule, receipt. With a receipt (asked for, or send.receipt=true) waits for it. The
  /// body is copied once, into the bytes that go out.
  void SendToDestination(const std::string& destination, std::string_view body,
                         std::vector<TStompHeaderItem> headers, bool omitContentLength,
                         bool receipt, int32_t sendTimeout);

  /// How an asynchronous send ended: a null error when it succeeded.
  using TSendCompletion = std::function<void(std::exception_ptr error)>;
  /// The most asynchronous sends outstanding at once when the URL does not say (send.window).
  static constexpr std::size_t DefaultSendWindow = 1000;
  static constexpr int32_t MaxSendWindow = 1000000;
  /// Sends one SEND frame as SendToDestination does, without waiting: the frame is queued for
  /// the socket and Completion is called once it ended (with Receipt: once its RECEIPT came;
  /// otherwise once its bytes were handed to the socket), in the order of the sends, on a thread
  /// of the library (see ICompletionListener). Waits while send.window sends are outstanding.
  /// Raises, without calling Completion, what a synchronous send would raise before its frame
  /// went out.
  void SendToDestinationAsync(const std::string& destination, std::string_view body,
                              std::vector<TStompHeaderItem> headers, bool omitContentLength,
                              bool receipt, TSendCompletion completion);
  /// Waits until every asynchronous send has ended and its completion has run, at most the
  /// send receipt time-out; then ends the rest with Text as their failure. Any thread but one
  /// running a completion, for which it only ends the rest.
  void EndAsyncSends(const std::string& text);

  /// True from CONNECTED until DISCONNECT was sent, an ERROR came or the connection was lost.
  [[nodiscard]] bool GetConnected() const;
  [[nodiscard]] std::string GetSessionID() const;
  [[nodiscard]] std::string GetServer() const;
  /// True once a broker that puts a content-length on every MESSAGE (RabbitMQ, told by the
  /// CONNECTED frame's server header) answered; any thread.
  [[nodiscard]] bool IsLengthOnEveryFrame() const noexcept { return FLengthOnEveryFrame; }

  /// Waits until Condition holds or Deadline (nullptr: no limit) passes; returns whether it held.
  /// While the receive thread reads for the calling thread, this only waits (on the main thread
  /// serving main-thread calls meanwhile, through which frames may come). Otherwise the calling
  /// thread reads frames itself, taking turns with other readers, and every frame goes where it
  /// belongs. Raises the broker's ERROR or the read error that ended the connection, and
  /// EKRStompClientNotConnectedError when the connection has ended otherwise; errors of handing
  /// on a MESSAGE do not end the wait.
  bool AwaitFrames(const TFrameCondition& condition,
                   const std::chrono::steady_clock::time_point* deadline);
  /// Unless the receive thread reads for the calling thread: reads and dispatches one frame when
  /// its bytes are already there, and no other reader holds the turn. Errors as AwaitFrames.
  void PollFrame();

  void SendHeartbeat();
  /// Requires STOMP 1.1, then checks that the broker's last sign of life is recent enough.
  void CheckHeartbeat();
  bool ReceiveHeartbeat(int32_t timeout);

  // What the layers above need of the adapter; they ask the client, never the adapter.
  /// The STOMP version of the session (1.0 until a CONNECTED says otherwise).
  [[nodiscard]] TStompVersion GetStompVersion() const;
  /// Raises EKRStompVersionError when the session speaks an older version than Version.
  void RequireVersion(TStompVersion version) const;
  [[nodiscard]] bool SupportsProtocol(std::string_view protocol) const;
  void SetFrameTrace(std::shared_ptr<TKRFrameTrace> trace);
  /// For the next Connect: the connect time-out in milliseconds, and the longest frame line.
  void SetConnectTimeout(int32_t milliseconds);
  void SetMaxLineLength(int32_t length);

  // The receive thread (see IStompCommAdapter).
  /// Starts the receive thread unless it runs; raises EIllegalStateException for an adapter
  /// without one.
  void StartListening();
  /// Returns at once while a reconnect is in progress: the thread parks when it is over.
  void StopListening();
  /// Whether the calling thread is the receive thread handing on a frame of this connection.
  [[nodiscard]] bool IsReceiveThreadDelivery() const;
  /// Asks for DeliveryRequestHandler to be called where deliveries run.
  void RequestDelivery();
  /// Holds the receive thread's reading until the matching ReleaseReading; any thread.
  void HoldReading();
  void ReleaseReading();

  // Subscriptions, acknowledgements and transactions.
  /// Confirmed: the SUBSCRIBE carries a receipt and the call returns once the broker sent it,
  /// whether or not the URL's subscribe.receipt asks for one (a durable subscription, which must
  /// not miss what is published right after it was made). A subscription made again after a
  /// reconnect follows the URL's option alone.
  void SendSubscribe(const std::string& destination, TAckMode ackMode, bool noLocal,
                     const std::string& selector, const std::string& subscriptionId,
                     bool confirmed = false);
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
  /// The SEND frame of SendToDestination: destination, content-length (unless omitted), Headers.
  static TKRStompFrame MakeSendFrame(const std::string& destination, std::string_view body,
                                     std::vector<TStompHeaderItem> headers, bool omitContentLength);
  /// SendToDestination and SendToDestinationAsync for a SEND frame made by MakeSendFrame (and
  /// given more headers since).
  void SendFrameToDestination(TKRStompFrame frame, std::string_view body, bool receipt,
                              int32_t sendTimeout);
  void SendFrameToDestinationAsync(TKRStompFrame frame, std::string_view body, bool receipt,
                                   TSendCompletion completion);
  /// The parts of an asynchronous send around its encoding. AwaitSendRoom: waits for a link
  /// (raising when there is none) and for room in the window, and returns the adapter to send
  /// on. EnqueueAsyncSend: queues Bytes, the encoded SEND frame (with the RECEIPT header of
  /// ReceiptId, when not empty), and ends it later, or at once when Forgotten (a frame of a
  /// transaction the broker forgot).
  IStompCommAdapter& AwaitSendRoom();
  void EnqueueAsyncSend(IStompCommAdapter& adapter, std::string_view bytes, std::string receiptId,
                        bool forgotten, TSendCompletion completion);
  /// SendFrameToDestinationAsync for a SEND frame encoded already (see EnqueueAsyncSend), of the
  /// transaction TransactionId when not empty. Not traced.
  void SendEncodedAsync(std::string_view bytes, std::string receiptId,
                        std::string_view transactionId, TSendCompletion completion);
  /// Whether a SEND asks for a receipt: a persistent one, or every one with send.receipt=true.
  [[nodiscard]] bool SendWantsReceipt(bool persistent) const noexcept {
    return persistent || FSendReceipt;
  }
  /// "send.receipt.<NextId>": the receipt of a SEND.
  [[nodiscard]] std::string NewSendReceiptId() { return "send.receipt." + NextId(); }
  /// Whether the broker still knows the transaction of that ID (or there is none): see the
  /// frame form below.
  [[nodiscard]] bool TransactionIsCurrent(std::string_view transactionId);

  /// Called with every MESSAGE frame; implemented by the transport.
  virtual void OnMessageFrame(const std::shared_ptr<IStompFrame>& frame) = 0;
  /// Called where the receive thread delivers, after the adapter's RequestDelivery.
  virtual void OnDeliveryRequest() {}

  /// Every frame the adapter reads comes here.
  void HandleFrame(const std::shared_ptr<IStompFrame>& frame);
  /// Encodes for the adapter's version and writes; raises when not connected (but CONNECT),
  /// after waiting for a connection being made again. False, having written nothing, for a
  /// frame of a transaction that the broker forgot with a lost connection; a COMMIT of one
  /// raises ETransactionRolledBackException.
  bool SendFrame(const IStompFrame& frame, int32_t sendTimeout);
  /// As above with Body in place of the frame's own body.
  bool SendFrame(const IStompFrame& frame, std::string_view body, int32_t sendTimeout);
  /// As above with the frame already encoded as Bytes (Frame is traced and checked).
  bool SendFrame(const IStompFrame& frame, std::string_view body, std::string_view bytes,
                 int32_t sendTimeout);
  /// Adds a configured receipt (one in any case when Required), sends, and waits for the
  /// receipt.
  void SendWithReceipt(IStompFrame& frame, bool required = false);
  /// Sends Frame, which carries the receipt Expected, and waits for that RECEIPT.
  void SendAndWaitForReceipt(const IStompFrame& frame, int32_t sendTimeout,
                             const std::string& expected, std::string_view timeoutOptionName);
  /// As above with Body in place of the frame's own body.
  void SendAndWaitForReceipt(const IStompFrame& frame, std::string_view body, int32_t sendTimeout,
                             const std::string& expected, std::string_view timeoutOptionName);
  /// "id.<n>.<ticks>", n counting from 0 across the client's commands.
  [[nodiscard]] std::string NextId();
  /// "<command in lower case>.receipt.<NextId>" when the URL asks for the command's receipt.
  [[nodiscard]] std::string ReceiptIdFor(const std::string& command);
  /// The UNSUBSCRIBE that removes a durable subscription by name: activemq.subscriptionName,
  /// and under STOMP 1.2 also "id". STOMP 1.1 cannot express it (EMQException).
  void SendDurableUnsubscribe(const std::string& name);

 private:
  // One frame waiting for its RECEIPT, registered before the frame goes out.
  struct TReceiptWait {
    std::string Expected;
    bool Done = false;
    std::string Received;              // the id of the RECEIPT handed to this wait
    std::optional<std::string> Error;  // the text of the broker's ERROR, which ends every wait
    std::string ErrorBody;             // that ERROR's whole body
    bool Lost = false;                 // Error is the loss of the connection, not an ERROR
    // A SEND of a connection that reconnects: the bytes to send again after a loss, the
    // generation of the link they were last handed to (0: not yet), and whether the link is
    // down with the frame waiting to go out again.
    std::string Resend;
    uint32_t SentOn = 0;
    bool Held = false;
    std::chrono::steady_clock::time_point ResentAt;
  };
  // A subscription as it was sent, to be sent again after a reconnect.
  struct TSubscription {
    std::string Destination;
    TAckMode AckMode;
    bool NoLocal;
    std::string Selector;
    std::string Id;
  };
  enum class TAsyncFailure : uint8_t { Lost, Broker, Timeout, Closed };
  // An asynchronous send not yet told how it ended.
  struct TAsyncSend {
    std::string Receipt;      // the RECEIPT that confirms it; empty: confirmed once written
    uint32_t Generation = 0;  // the link its bytes were handed to (0: held for a reconnect)
    uint64_t End = 0;         // the offset after its bytes on that link
    std::string Resend;       // its bytes, for a resend after a reconnect
    std::chrono::steady_clock::time_point Deadline;  // of its receipt
    int32_t Timeout = 0;                             // the receipt time-out, in milliseconds
    TSendCompletion Completion;
    bool Done = false;
    std::optional<std::string> Error;
    TAsyncFailure Failure = TAsyncFailure::Lost;  // what Error is
  };
  class TFlusher;
  enum class TLinkState : uint8_t { Down, Up, Reconnecting };
  class TReceiptWaitScope;

  void SendConnectFrame();
  /// Adds a new "send.receipt.<NextId>" receipt to Frame and returns it; raises when the frame
  /// carries a receipt of its own.
  std::string AddSendReceipt(IStompFrame& frame);
  void NegotiateHeartbeat(const std::string& value);
  void SendTransactionFrame(const char* command, const std::string& transactionId);
  void ConnectDirect(IStompCommAdapter& adapter);
  /// The adapter's receive thread found the connection lost; true once it is made again.
  bool OnConnectionLost(const std::string& reason);
  /// After a connect of a failover URL that follows an earlier one: subscriptions and SENDs in
  /// doubt go out again. Runs before the link is reported up.
  void RestoreSession();
  void SetLinkState(TLinkState state);
  void ReportLinkEvent(TLinkEvent event, const std::string& text) noexcept;
  /// Ends every receipt wait with Text as the loss of the connection, except the SENDs a
  /// reconnect will send again (KeepResendable), which are held.
  void EndReceiptWaits(const std::string& text, bool keepResendable);
  /// Waits while the connection is being made again, within the failover timeout; raises when
  /// it does not come back in time.
  void AwaitLink();
  /// The check of SendFrame for frames of transactions forgotten by the broker.
  bool TransactionIsCurrent(const IStompFrame& frame);
  void SendSubscribeFrame(const TSubscription& subscription, bool confirmed = false);
  void ForgetLostSession(IStompCommAdapter& adapter);
  void AwaitReceipt(TReceiptWait& wait, int32_t timeout);
  /// Reads one frame on the calling thread within TurnWait and Timeout ms (see
  /// IStompCommAdapter::TryReadOneMessage) unless Condition holds once the turn is taken.
  void ReadForCondition(const TFrameCondition& condition, int32_t turnWait, int32_t timeout);
  void HandleReceipt(const std::string& receiptId);
  /// The RECEIPT of an asynchronous send: true when it was one.
  bool HandleAsyncReceipt(const std::string& receiptId);
  /// Marks Send ended (FAsyncLock held).
  void EndSend(TAsyncSend& send) noexcept;
  /// Ends with Text every asynchronous send not ended yet, but (KeepResendable) those a
  /// reconnect sends again.
  void FailAsyncSends(const std::string& text, TAsyncFailure failure, bool keepResendable);
  /// The writer's part: writes what was queued and ends the sends that needed nothing more;
  /// ends sends whose receipt is overdue. Returns whether sends remain outstanding.
  bool FlushAsyncSends();
  /// Runs the completions of the ended sends at the front, in order, one thread at a time:
  /// here, or where deliveries run when they run on the main thread.
  void CompleteAsyncSends();
  void RunAsyncCompletions();
  void ResendAsyncSends(uint32_t generation);
  void StopFlusher() noexcept;
  void HandleError(const IStompFrame& frame);

  std::atomic<bool> FConnected{false};
  mutable std::mutex FSessionLock;  // guards SessionID and Server
  std::string FSessionID;
  std::string FServer;
  std::atomic<bool> FLengthOnEveryFrame{false};
  std::unique_ptr<TKRConnectWithFailoverSupport> FFailoverSupport;
  bool FEnableFailoverProtocol = true;
  std::atomic<bool> FSendReceipt{false};
  TKRThreadSafeIntegerSequence FReceiptSequence;
  std::mutex FReceiptLock;
  std::condition_variable FReceiptHandled;
  std::vector<TReceiptWait*> FReceiptWaits;  // in the order their frames went out
  // Receipts whose waits timed out: arriving late, they answer nobody.
  std::deque<std::string> FAbandonedReceipts;
  // The text of the broker's ERROR that ended the session; FReceiptLock. Kept as text so that each
  // thread raises an exception of its own: an exception object shared by threads is freed by
  // whichever drops it last, while another may still be reading it.
  std::optional<std::string> FConnectionError;
  std::string FConnectionErrorBody;
  TKRReceiptConfiguration FReceiptConfiguration;
  TKRConnectionParams FConnectionParams;

  // Reconnecting.
  TLinkEventHandler FLinkEventHandler;
  std::shared_ptr<IURI> FFailoverURI;  // the failover URL connected through; set by Connect
  int32_t FFailoverTimeout = -1;
  bool FConnectingMember = false;  // SetURI of a member keeps the failover URL
  // The URL options loaded into FConnectionParams, and whether the receipt configuration was
  // made from them (by the CONNECT after they changed).
  std::optional<std::string> FOptionsText;
  bool FReceiptsLoaded = false;
  std::atomic<bool> FShutdown{false};  // CancelConnect: no reconnect any more
  std::atomic<uint32_t> FLinkGeneration{0};
  mutable std::mutex FLinkLock;
  std::condition_variable FLinkChanged;
  TLinkState FLinkState = TLinkState::Down;
  std::mutex FSubscriptionLock;
  std::vector<TSubscription> FSubscriptions;  // in the order they were made
  // Transactions begun, with the generation of the link they began on: the broker forgets them
  // with the link.
  std::mutex FTransactionLock;
  std::unordered_map<std::string, uint32_t> FTransactions;

  // Asynchronous sends, in the order they were made; ended ones leave from the front as their
  // completions run.
  std::mutex FAsyncLock;
  std::condition_variable FAsyncChanged;  // room in the window, a send ended, completions ran
  TRing<TAsyncSend> FAsyncSends;
  // Completions that ran: let go a few at a time by the sends that follow, or by the writer or
  // Close once the senders are quiet. What they hold (the message, the listener) was mostly
  // made on the sending thread, and the allocator takes memory back fastest on the thread that
  // took it, a little at a time.
  std::vector<TSendCompletion> FAsyncReleased;
  uint64_t FAsyncSent = 0;            // sends queued so far
  uint64_t FAsyncSentAtLastLook = 0;  // FAsyncSent when the writer last looked
  std::size_t FAsyncPending = 0;      // sends of FAsyncSends not ended yet
  std::size_t FAsyncUnwritten = 0;    // of them, those without a receipt
  std::chrono::steady_clock::time_point FNextOverdueCheck;
  bool FCompleting = false;  // a thread runs completions
  std::thread::id FCompletingThread;
  std::atomic<std::size_t> FAsyncCount{0};  // FAsyncSends.size(), for a look without the lock
  std::atomic<std::size_t> FSendWindow{DefaultSendWindow};
  std::atomic<int32_t> FAsyncReceiptTimeout{5000};  // send.receipt.timeout, read at connect
  std::shared_ptr<TFlusher> FFlusher;  // made at the first asynchronous send; FAsyncLock
};

}  // namespace korvan
