#pragma once
// The message-service interfaces an application works with: connection factory, connection,
// session, producer, consumer, listener, queue browser, durable topic subscriber, the simplified
// context with its producer and consumer, and the small interfaces they share (start, stop,
// heart-beats, connection information, message transformers). With them come the errors they
// raise: EMQException and its kin, the platform's socket, time-out and assertion errors, and
// ENoMessageTransformer.
//
// Every object is handed out as a std::shared_ptr and lives while a reference to it exists.
// Threads: a connection (and its factory) may be used from several threads at once; a session,
// with its producers and consumers, by one thread at a time. Listeners of one connection are
// called one at a time, in the order their frames arrived.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvan/messages/KRMsgInterfaces.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

class ISession;
class IMessageProducer;
class IMessageConsumer;
class TKRConsumerID;
class IMQContext;

/// How a session acknowledges what its consumers receive, and the "ack" header of its
/// subscriptions: client, auto, auto, client-individual.
/// \ingroup transactions
enum TAcknowledgeMode : uint8_t {
  /// IMessage::Acknowledge acknowledges the message and every one the session received before.
  amClientAcknowledge = 0,
  /// The session is transacted: ISession::Commit acknowledges what it received.
  amSessionTransacted = 1,
  /// The broker counts a message as consumed when it sends it.
  amAutoAcknowledge = 2,
  /// IMessage::Acknowledge acknowledges that one message.
  amIndividualAcknowledge = 3,
};

/// Something that starts: a connection connects and begins delivering.
/// \ingroup connect
class IStartable {
 public:
  virtual ~IStartable() = default;
  virtual void Start() = 0;
};

/// Something that stops delivering without disconnecting.
/// \ingroup connect
class IStoppable {
 public:
  virtual ~IStoppable() = default;
  virtual void Stop() = 0;
};

/// Takes one arriving message.
/// \ingroup receive
class IMessageDispatcher {
 public:
  virtual ~IMessageDispatcher() = default;
  virtual void Dispatch(const std::shared_ptr<IMessage>& message) = 0;
};

/// Whether a connection accepts failover URLs (failover:(stomp://a,stomp://b)?options).
/// \ingroup connect
class IEnableFailoverProtocol {
 public:
  virtual ~IEnableFailoverProtocol() = default;
  /// True by default: failover URLs are accepted; false refuses them ("Unsupported Protocol").
  [[nodiscard]] virtual bool GetEnableFailoverProtocol() const = 0;
  /// Only before the first Start (or after Stop).
  virtual void SetEnableFailoverProtocol(bool value) = 0;
};

/// STOMP heart-beats of a connection (negotiated by the broker URL's connect.heart-beat option).
/// While a connection is started its receive thread sends and checks them by itself.
/// \ingroup connect
class IHeartbeat {
 public:
  virtual ~IHeartbeat() = default;
  /// Raises EKRStompError "Server does not expect heartbeats." when the broker asked for none.
  virtual void SendHeartbeat() = 0;
  /// Requires STOMP 1.1; raises EKRStompServerHeartbeatMissing "Heartbeat too late" when more
  /// than twice the broker's interval passed since its last sign of life.
  virtual void CheckHeartbeat() = 0;
  /// Waits up to Timeout ms for a heart-beat from the broker; true when one came.
  virtual bool ReceiveHeartbeat(int32_t timeout) = 0;
};

/// Raised when a map or object message is asked for on a connection without a message
/// transformer.
/// \ingroup errors
class ENoMessageTransformer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The application's conversion of messages on their way out and in. A nullptr result keeps
/// the message as it is; any other result takes its place. Called on the thread that sends or
/// receives (for listeners, the thread that dispatches).
/// \ingroup messages
class IMessageTransformer {
 public:
  virtual ~IMessageTransformer() = default;
  /// A received message, before the consumer's receive returns it or its listener gets it.
  [[nodiscard]] virtual std::shared_ptr<IMessage> ConsumerTransform(
      const std::shared_ptr<ISession>& session, const std::shared_ptr<IMessageConsumer>& consumer,
      const std::shared_ptr<IMessage>& message) = 0;
  /// A message about to be sent, before it becomes a frame.
  [[nodiscard]] virtual std::shared_ptr<IMessage> ProducerTransform(
      const std::shared_ptr<ISession>& session, const std::shared_ptr<IMessageProducer>& producer,
      const std::shared_ptr<IMessage>& message) = 0;
};

/// The message transformer of a connection or context (korvan/session/KRMapTransformer.h makes
/// one for map messages).
/// \ingroup messages
class IMessageTransformerSupport {
 public:
  virtual ~IMessageTransformerSupport() = default;
  /// The transformer given to SetMessageTransformer; nullptr for none.
  [[nodiscard]] virtual std::shared_ptr<IMessageTransformer> GetMessageTransformer() const = 0;
  /// Only before the first Start (or after Stop). Reaches producers and consumers created later.
  virtual void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) = 0;
  /// The "transformation" header value of map messages (ActiveMQ: "jms-map-json" or
  /// "jms-map-xml"); must differ from the object messages' one.
  virtual void SetMapTransformationID(const std::string& id) = 0;
  /// The "transformation" header value of object messages.
  virtual void SetObjectTransformationID(const std::string& id) = 0;
};

/// What the broker said of a connection in its CONNECTED frame.
/// \ingroup connect
class IConnectionInfo {
 public:
  virtual ~IConnectionInfo() = default;
  /// True from CONNECTED until the connection is disconnected or lost.
  [[nodiscard]] virtual bool IsConnected() const = 0;
  /// The "session" header of CONNECTED.
  [[nodiscard]] virtual std::string GetSessionID() const = 0;
  /// The "server" header of CONNECTED.
  [[nodiscard]] virtual std::string GetServer() const = 0;
  /// The STOMP version the broker chose (its "version" header): 1 = 1.0, 2 = 1.1, 3 = 1.2.
  [[nodiscard]] virtual TStompVersion GetProtocolVersion() const = 0;
};

/// Told of a connection's loss that is not going to be recovered: the broker went away under a
/// URL that does not reconnect, every reconnect attempt failed, or the broker ended the
/// connection with an ERROR. Called once per loss, on the connection's receive thread (or on the
/// main thread when a main-thread waker is installed), never under a lock of the library's: it
/// may close the connection. Also told, with an EKRListenerException, when a message listener
/// of the connection raised an exception (the connection and its deliveries go on), on the
/// thread that called the listener; without an exception listener that text goes to standard
/// error.
/// \ingroup connect
class IExceptionListener {
 public:
  virtual ~IExceptionListener() = default;
  /// One loss, or one exception of a listener (EKRListenerException).
  virtual void OnException(const EMQException& exception) = 0;
};

/// Told when a connection of a failover URL loses its broker and when it has connected again
/// (subscriptions restored, sends in doubt sent again). Called where IExceptionListener is.
/// \ingroup connect
class ITransportListener {
 public:
  virtual ~ITransportListener() = default;
  /// The link is gone and reconnecting begins; Reason says what ended it.
  virtual void OnInterrupted(const std::string& reason) = 0;
  /// Connected again, to the broker at BrokerURL.
  virtual void OnResumed(const std::string& brokerURL) = 0;
};

/// The transport listeners of a connection: a connection is one, reached with
/// std::dynamic_pointer_cast<ITransportListenerSupport>(connection).
/// \ingroup connect
class ITransportListenerSupport {
 public:
  virtual ~ITransportListenerSupport() = default;
  /// Listener is told of every loss and reconnect from now on.
  virtual void AddTransportListener(std::shared_ptr<ITransportListener> listener) = 0;
  /// Removes Listener; nothing when it was not added. A call in progress may still finish.
  virtual void RemoveTransportListener(const std::shared_ptr<ITransportListener>& listener) = 0;
};

/// One connection to a broker. Created by a connection factory; connects at the first Start.
/// May be used from several threads at once; Close may be called from any thread, also inside a
/// listener.
/// \ingroup connect
class IConnection {
 public:
  virtual ~IConnection() = default;
  ///@{
  /// The listener told of a loss that is not recovered; nullptr for none (the default).
  virtual void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) = 0;
  [[nodiscard]] virtual std::shared_ptr<IExceptionListener> GetExceptionListener() const = 0;
  ///@}
  ///@{
  /// Sent as "client-id" with the next CONNECT; required for durable subscribers.
  [[nodiscard]] virtual std::string GetClientID() const = 0;
  virtual void SetClientID(const std::string& id) = 0;
  ///@}
  /// Connects when not connected, then starts every session (deliveries to listeners begin).
  virtual void Start() = 0;
  /// Stops deliveries to listeners; the STOMP connection stays up.
  virtual void Stop() = 0;
  /// Closes every session and disconnects. Never raises; a second call does nothing.
  virtual void Close() = 0;
  /// A session, transacted or acknowledging as AcknowledgeMode says; use each session from one
  /// thread at a time.
  [[nodiscard]] virtual std::shared_ptr<ISession> CreateSession(
      bool transacted, TAcknowledgeMode acknowledgeMode) = 0;
  /// Transacted exactly when the mode is amSessionTransacted.
  [[nodiscard]] virtual std::shared_ptr<ISession> CreateSession(
      TAcknowledgeMode acknowledgeMode) = 0;
};

/// The way a consumer is found by its subscription id.
/// \ingroup receive
class IConsumerIdentity {
 public:
  virtual ~IConsumerIdentity() = default;
  [[nodiscard]] virtual const TKRConsumerID& GetConsumerID() const = 0;
};

using TConsumerArray = std::vector<std::shared_ptr<IMessageConsumer>>;

/// A session's registry of its consumers. Every operation is atomic.
/// \ingroup receive
class IConsumerList {
 public:
  virtual ~IConsumerList() = default;
  /// Appends; the consumer must also be an IConsumerIdentity. Returns its position.
  virtual int32_t Add(const std::shared_ptr<IMessageConsumer>& consumer) = 0;
  /// Removes the first occurrence; its position, or -1 when absent.
  virtual int32_t Remove(const std::shared_ptr<IMessageConsumer>& consumer) = 0;
  [[nodiscard]] virtual bool Contains(const std::shared_ptr<IMessageConsumer>& consumer) const = 0;
  [[nodiscard]] virtual int32_t GetCount() const = 0;
  virtual void Clear() = 0;
  /// Raises EArgumentOutOfRange for an index outside the list.
  [[nodiscard]] virtual std::shared_ptr<IMessageConsumer> GetConsumer(int32_t index) const = 0;
  /// The first consumer whose subscription id is ID (exact comparison); nullptr when none is.
  [[nodiscard]] virtual std::shared_ptr<IMessageConsumer> FindConsumer(
      const std::string& id) const = 0;
  [[nodiscard]] virtual TConsumerArray GetConsumers() const = 0;
  [[nodiscard]] virtual bool HasMessageListener() const = 0;
};

/// Receives messages asynchronously: on the connection's receive thread, or on the main thread
/// once a main-thread waker is installed; the listeners of one connection one at a time, in the
/// order the messages arrived. An exception it raises reaches the connection's
/// IExceptionListener as EKRListenerException.
/// \ingroup receive
class IMessageListener {
 public:
  virtual ~IMessageListener() = default;
  /// One message of the consumer this listener was given to.
  virtual void OnMessage(const std::shared_ptr<IMessage>& message) = 0;
};

/// Told how an asynchronous send ended. A persistent message is complete when the broker has
/// confirmed it (its RECEIPT), any other once its bytes were handed to the socket. Every
/// asynchronous send ends exactly once, OnCompletion or OnException, and the sends of a
/// connection end in the order they were made, one at a time, never under a lock of the
/// library's and never on the thread that sent: on the receive thread (the connection's writer
/// thread for a message that is not persistent), or on the main thread when a main-thread waker
/// is installed. A listener may send again, but must not close its own connection or session.
/// \ingroup send
class ICompletionListener {
 public:
  virtual ~ICompletionListener() = default;
  /// Message is the message that was sent.
  virtual void OnCompletion(const std::shared_ptr<IMessage>& message) = 0;
  /// The send failed: the connection was lost or closed, the broker sent an ERROR, or its
  /// receipt did not come within the send's receipt time-out.
  virtual void OnException(const std::shared_ptr<IMessage>& message,
                           const EMQException& exception) = 0;
};

/// What a session closes: its producers and consumers.
/// \ingroup connect
class ISessionMember {
 public:
  virtual ~ISessionMember() = default;
  virtual void DetachFromSession() = 0;
};

/// Sends messages, to its own destination or to the one each send names, with its defaults of
/// delivery mode, priority and time to live unless a send gives others. Used by the thread of
/// its session.
/// \ingroup send
class IMessageProducer {
 public:
  virtual ~IMessageProducer() = default;
  /// dmPersistent makes each send wait for the broker's RECEIPT; dmNonPersistent by default.
  virtual void SetDeliveryMode(TDeliveryMode value) = 0;
  /// 0 to 9; other values raise EIllegalArgumentException and keep the old priority.
  virtual void SetPriority(int32_t value) = 0;
  /// Milliseconds; 0 = messages never expire.
  virtual void SetTimeToLive(int32_t value) = 0;
  ///@{
  /// The defaults of the sends that give none.
  [[nodiscard]] virtual TDeliveryMode GetDeliveryMode() const = 0;
  [[nodiscard]] virtual int32_t GetPriority() const = 0;
  [[nodiscard]] virtual int32_t GetTimeToLive() const = 0;
  ///@}
  /// Leaves the session; a send afterwards raises EIllegalStateException.
  virtual void Close() = 0;
  ///@{
  /// Sends Message and returns once its frame was handed to the socket; a persistent message
  /// returns once the broker confirmed it (RECEIPT). Without Destination it goes to the
  /// producer's own, without DeliveryMode, Priority and TimeToLive with the producer's defaults.
  virtual void Send(const std::shared_ptr<IMessage>& message) = 0;
  virtual void Send(const std::shared_ptr<IDestination>& destination,
                    const std::shared_ptr<IMessage>& message) = 0;
  virtual void Send(const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode,
                    int32_t priority, int32_t timeToLive) = 0;
  virtual void Send(const std::shared_ptr<IDestination>& destination,
                    const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode,
                    int32_t priority, int32_t timeToLive) = 0;
  ///@}

  ///@{
  /// Asynchronous sends: each returns once the frame is queued for the socket, and
  /// CompletionListener learns how the send ended (see ICompletionListener). Up to the URL
  /// option send.window sends (1000 by default) may be outstanding on a connection; a send
  /// beyond that waits for the oldest to end. The message must not be changed until then.
  virtual void Send(const std::shared_ptr<IMessage>& message,
                    std::shared_ptr<ICompletionListener> completionListener) = 0;
  virtual void Send(const std::shared_ptr<IDestination>& destination,
                    const std::shared_ptr<IMessage>& message,
                    std::shared_ptr<ICompletionListener> completionListener) = 0;
  virtual void Send(const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode,
                    int32_t priority, int32_t timeToLive,
                    std::shared_ptr<ICompletionListener> completionListener) = 0;
  virtual void Send(const std::shared_ptr<IDestination>& destination,
                    const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode,
                    int32_t priority, int32_t timeToLive,
                    std::shared_ptr<ICompletionListener> completionListener) = 0;
  ///@}
};

/// Receives the messages of one destination (and selector): synchronously with Receive, or
/// through a listener. Used by the thread of its session; a listener's calls come from the
/// connection.
/// \ingroup receive
class IMessageConsumer {
 public:
  virtual ~IMessageConsumer() = default;
  /// The listener given to SetMessageListener; nullptr for none.
  [[nodiscard]] virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
  /// Starts delivering to Listener on the connection's receive thread (or the main thread, when
  /// the application installed a main-thread waker) once the connection is started.
  virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
  /// The selector the consumer was made with; empty for none.
  [[nodiscard]] virtual std::string GetMessageSelector() const = 0;
  /// Waits without limit; nullptr when the frame read was not a message.
  [[nodiscard]] virtual std::shared_ptr<IMessage> Receive() = 0;
  /// Waits up to Timeout ms (at least 20); nullptr when no message came.
  [[nodiscard]] virtual std::shared_ptr<IMessage> Receive(int32_t timeout) = 0;
  /// A message already waiting, or nullptr.
  [[nodiscard]] virtual std::shared_ptr<IMessage> ReceiveNoWait() = 0;
  /// Unsubscribes; every call sends UNSUBSCRIBE.
  virtual void Close() = 0;
};

/// A consumer of a durable topic subscription (ISession::CreateDurableSubscriber): the broker
/// keeps the topic's messages for it while it is away.
/// \ingroup receive
class ITopicSubscriber : public virtual IMessageConsumer {
 public:
  /// The topic of the subscription.
  [[nodiscard]] virtual std::shared_ptr<ITopic> GetTopic() const = 0;
};

/// Reads the messages of a queue without consuming them.
/// \ingroup receive
class IQueueEnumeration {
 public:
  virtual ~IQueueEnumeration() = default;
  /// The next browsed message; nullptr when none came within one second (ask again) and once
  /// at the end; after the end EMQException "No more elements".
  [[nodiscard]] virtual std::shared_ptr<IMessage> NextElement() = 0;
};

/// Looks at the messages waiting in a queue without consuming them (ISession::CreateBrowser).
/// \ingroup receive
class IQueueBrowser {
 public:
  virtual ~IQueueBrowser() = default;
  /// Subscribes as a browser; the enumeration gives the messages in the queue's order.
  [[nodiscard]] virtual std::shared_ptr<IQueueEnumeration> GetEnumeration() = 0;
};

/// Makes producers, consumers, messages and destinations, and holds the transaction of a
/// transacted session. Used by one thread at a time.
/// \ingroup connect
class ISession {
 public:
  virtual ~ISession() = default;
  ///@{
  /// How the session was made (IConnection::CreateSession).
  [[nodiscard]] virtual TAcknowledgeMode GetAcknowledgeMode() const = 0;
  [[nodiscard]] virtual bool GetTransacted() const = 0;
  ///@}
  /// Closes the session's producers and consumers; an open transaction is rolled back.
  virtual void Close() = 0;
  /// Transacted sessions: the sends and acknowledgements since the last Commit or Rollback take
  /// effect, and a new transaction begins. Raises ETransactionRolledBackException when the
  /// broker rolled the transaction back on its own (the connection was made again).
  /// \ingroup transactions
  virtual void Commit() = 0;
  /// An empty bytes message (IBytesMessage::SetContent fills it).
  [[nodiscard]] virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
  ///@{
  /// A consumer of Destination, subscribed at once; MessageSelector (an SQL-92 condition on
  /// headers and properties, read by the broker) picks the messages it gets. NoLocal: no
  /// message sent on this connection reaches it.
  [[nodiscard]] virtual std::shared_ptr<IMessageConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMessageConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination, const std::string& messageSelector) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMessageConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination, const std::string& messageSelector,
      bool noLocal) = 0;
  ///@}
  ///@{
  /// Subscribes durably as Name (the connection needs a client id); returns once the broker
  /// confirmed the subscription.
  [[nodiscard]] virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(
      const std::shared_ptr<ITopic>& topic, const std::string& name) = 0;
  [[nodiscard]] virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(
      const std::shared_ptr<ITopic>& topic, const std::string& name,
      const std::string& messageSelector, bool noLocal) = 0;
  ///@}
  /// A message without a body (a text message with an empty text).
  [[nodiscard]] virtual std::shared_ptr<ITextMessage> CreateMessage() = 0;
  /// Destination may be nullptr: every send then names its destination.
  [[nodiscard]] virtual std::shared_ptr<IMessageProducer> CreateProducer(
      const std::shared_ptr<IDestination>& destination) = 0;
  /// The queue Name; commas separate the parts of a composite destination, and options after
  /// '?' go into the SUBSCRIBE of its consumers ("orders?transformation=jms-map-json").
  [[nodiscard]] virtual std::shared_ptr<IQueue> CreateQueue(const std::string& name) = 0;
  ///@{
  /// A queue or topic that lives as long as the connection; only this connection may consume
  /// from it.
  [[nodiscard]] virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
  [[nodiscard]] virtual std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() = 0;
  ///@}
  /// A browser of the queue QueueName.
  [[nodiscard]] virtual std::shared_ptr<IQueueBrowser> CreateBrowser(
      const std::string& queueName) = 0;
  ///@{
  /// Object messages need the connection's message transformer, else raise
  /// ENoMessageTransformer.
  [[nodiscard]] virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
  [[nodiscard]] virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(
      const std::shared_ptr<void>& object) = 0;
  ///@}
  /// An empty text message.
  [[nodiscard]] virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
  /// An empty map message; needs the connection's message transformer (UseMapMessages installs
  /// one), else raises ENoMessageTransformer.
  [[nodiscard]] virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
  /// A text message with Text.
  [[nodiscard]] virtual std::shared_ptr<ITextMessage> CreateTextMessage(
      const std::string& text) = 0;
  /// The topic Name, named like a queue (CreateQueue).
  [[nodiscard]] virtual std::shared_ptr<ITopic> CreateTopic(const std::string& name) = 0;
  /// Transacted sessions: the sends and acknowledgements since the last Commit or Rollback are
  /// dropped, and a new transaction begins.
  /// \ingroup transactions
  virtual void Rollback() = 0;
  /// Removes the durable subscription SubscriptionName (STOMP 1.0 and 1.2).
  virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

/// The library's name, version and copyright.
/// \ingroup connect
class IClientLibraryInfo {
 public:
  virtual ~IClientLibraryInfo() = default;
  ///@{
  /// "Korvan STOMP Client for ActiveMQ", its version and copyright.
  [[nodiscard]] virtual std::string GetName() const = 0;
  [[nodiscard]] virtual std::string GetVersion() const = 0;
  [[nodiscard]] virtual std::string GetCopyright() const = 0;
  ///@}
  /// Further facts of the library, by name (this library sets none).
  [[nodiscard]] virtual std::shared_ptr<IPrimitiveMap> GetProperties() const = 0;
};

/// What gives the library information: the connection factory.
/// \ingroup connect
class IClientLibraryInfoProvider {
 public:
  virtual ~IClientLibraryInfoProvider() = default;
  /// A new object on every call.
  [[nodiscard]] virtual std::shared_ptr<IClientLibraryInfo> GetClientLibraryInfo() const = 0;
};

/// Where an application starts: makes connections and contexts for one broker URL.
/// \ingroup connect
class IConnectionFactory {
 public:
  virtual ~IConnectionFactory() = default;
  /// A new connection with the factory's credentials, not yet connected (Start connects).
  [[nodiscard]] virtual std::shared_ptr<IConnection> CreateConnection() = 0;
  /// A new connection that logs in as UserName with Password.
  [[nodiscard]] virtual std::shared_ptr<IConnection> CreateConnection(
      const std::string& userName, const std::string& password) = 0;
  ///@{
  /// A new context (a connection and one session), connected at its first consumer or producer;
  /// with the factory's credentials unless given others, and a non-transacted auto-acknowledge
  /// session unless SessionMode says otherwise.
  [[nodiscard]] virtual std::shared_ptr<IMQContext> CreateContext() = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQContext> CreateContext(TAcknowledgeMode sessionMode) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName,
                                                                  const std::string& password) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName,
                                                                  const std::string& password,
                                                                  TAcknowledgeMode sessionMode) = 0;
  ///@}
};

/// The consumer of a context: receives as IMessageConsumer does.
/// \ingroup receive
class IMQConsumer {
 public:
  virtual ~IMQConsumer() = default;
  /// Unsubscribes.
  virtual void Close() = 0;
  /// The selector the consumer was made with; empty for none.
  [[nodiscard]] virtual std::string GetMessageSelector() const = 0;
  /// Waits without limit for the next message.
  [[nodiscard]] virtual std::shared_ptr<IMessage> Receive() = 0;
  /// Waits up to Timeout ms; nullptr when no message came.
  [[nodiscard]] virtual std::shared_ptr<IMessage> Receive(int32_t timeout) = 0;
  /// A message already waiting, or nullptr.
  [[nodiscard]] virtual std::shared_ptr<IMessage> ReceiveNoWait() = 0;
  ///@{
  /// The listener that gets the messages instead of Receive, as IMessageConsumer's.
  [[nodiscard]] virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
  virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
  ///@}
};

/// The producer of a context: send defaults, and properties and header values put on every
/// message it sends. The setters that return the producer may be chained.
/// \ingroup send
class IMQProducer {
 public:
  virtual ~IMQProducer() = default;
  ///@{
  /// The delivery mode, priority and time to live of every send, as IMessageProducer's.
  virtual std::shared_ptr<IMQProducer> SetDeliveryMode(TDeliveryMode value) = 0;
  virtual std::shared_ptr<IMQProducer> SetPriority(int32_t value) = 0;
  virtual std::shared_ptr<IMQProducer> SetTimeToLive(int32_t value) = 0;
  [[nodiscard]] virtual TDeliveryMode GetDeliveryMode() const = 0;
  [[nodiscard]] virtual int32_t GetPriority() const = 0;
  [[nodiscard]] virtual int32_t GetTimeToLive() const = 0;
  ///@}
  ///@{
  /// Header fields put on every message sent, as IMessage's of the same names.
  virtual void SetJMSCorrelationID(const std::string& value) = 0;
  [[nodiscard]] virtual std::string GetJMSCorrelationID() const = 0;
  [[nodiscard]] virtual std::string GetJMSType() const = 0;
  virtual void SetJMSType(const std::string& value) = 0;
  virtual void SetJMSReplyTo(std::shared_ptr<IDestination> value) = 0;
  [[nodiscard]] virtual std::shared_ptr<IDestination> GetJMSReplyTo() const = 0;
  ///@}
  ///@{
  /// Properties put on every message sent; read and converted as IMessage's properties.
  virtual void ClearProperties() = 0;
  [[nodiscard]] virtual PMStrings GetPropertyNames() const = 0;
  [[nodiscard]] virtual bool PropertyExists(const std::string& name) const = 0;
  [[nodiscard]] virtual bool GetBooleanProperty(const std::string& name) const = 0;
  virtual void SetProperty(const std::string& name, bool value) = 0;
  [[nodiscard]] virtual int32_t GetIntProperty(const std::string& name) const = 0;
  virtual void SetProperty(const std::string& name, int32_t value) = 0;
  [[nodiscard]] virtual std::string GetStringProperty(const std::string& name) const = 0;
  virtual void SetProperty(const std::string& name, const std::string& value) = 0;
  ///@}
  ///@{
  /// Java's long and double properties, as IMessage's GetLongProperty and GetDoubleProperty
  /// convert them.
  [[nodiscard]] virtual int64_t GetLongProperty(const std::string& name) const = 0;
  virtual void SetProperty(const std::string& name, int64_t value) = 0;
  [[nodiscard]] virtual double GetDoubleProperty(const std::string& name) const = 0;
  virtual void SetProperty(const std::string& name, double value) = 0;
  ///@}
  /// A string literal is text, not a Boolean (C++ would otherwise convert it to bool).
  void SetProperty(const std::string& name, const char* value) {
    SetProperty(name, std::string(value));
  }
  /// With a listener, the producer's sends are asynchronous (see ICompletionListener);
  /// nullptr makes them synchronous again.
  virtual std::shared_ptr<IMQProducer> SetAsync(
      std::shared_ptr<ICompletionListener> completionListener) = 0;
  /// The listener of SetAsync; nullptr while sends are synchronous.
  [[nodiscard]] virtual std::shared_ptr<ICompletionListener> GetAsync() const = 0;
  ///@{
  /// Sends a text message with Text, or Message, to Destination, as IMessageProducer::Send.
  virtual std::shared_ptr<IMQProducer> Send(const std::shared_ptr<IDestination>& destination,
                                            const std::string& text) = 0;
  virtual std::shared_ptr<IMQProducer> Send(const std::shared_ptr<IDestination>& destination,
                                            const std::shared_ptr<IMessage>& message) = 0;
  ///@}
};

/// A connection and one session in one object; the connection starts at the first consumer or
/// producer. Used by one thread at a time (it holds one session); Close from any thread.
/// \ingroup connect
class IMQContext {
 public:
  virtual ~IMQContext() = default;
  /// Closes the session and the connection, as IConnection::Close.
  virtual void Close() = 0;
  /// As ISession::Commit, for the context's session.
  /// \ingroup transactions
  virtual void Commit() = 0;
  ///@{
  /// As the ISession operations of the same names, on the context's session; a consumer or
  /// producer starts the connection when it is not started yet.
  [[nodiscard]] virtual std::shared_ptr<IQueueBrowser> CreateBrowser(
      const std::string& queueName) = 0;
  [[nodiscard]] virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination, const std::string& messageSelector) = 0;
  [[nodiscard]] virtual std::shared_ptr<ITopicSubscriber> CreateDurableConsumer(
      const std::shared_ptr<ITopic>& topic, const std::string& name) = 0;
  [[nodiscard]] virtual std::shared_ptr<ITopicSubscriber> CreateDurableConsumer(
      const std::shared_ptr<ITopic>& topic, const std::string& name,
      const std::string& messageSelector) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
  [[nodiscard]] virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
  [[nodiscard]] virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(
      const std::shared_ptr<void>& object) = 0;
  [[nodiscard]] virtual std::shared_ptr<IMQProducer> CreateProducer() = 0;
  [[nodiscard]] virtual std::shared_ptr<IQueue> CreateQueue(const std::string& name) = 0;
  [[nodiscard]] virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
  [[nodiscard]] virtual std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() = 0;
  [[nodiscard]] virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
  [[nodiscard]] virtual std::shared_ptr<ITextMessage> CreateTextMessage(
      const std::string& text) = 0;
  [[nodiscard]] virtual std::shared_ptr<ITopic> CreateTopic(const std::string& name) = 0;
  ///@}
  /// The acknowledgement mode the context was made with.
  [[nodiscard]] virtual TAcknowledgeMode GetSessionMode() const = 0;
  /// The client id of the context's connection.
  [[nodiscard]] virtual std::string GetClientID() const = 0;
  /// The exception listener of the context's connection (see IConnection).
  virtual void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) = 0;
  [[nodiscard]] virtual std::shared_ptr<IExceptionListener> GetExceptionListener() const = 0;
  /// True for a context made with amSessionTransacted.
  [[nodiscard]] virtual bool GetTransacted() const = 0;
  /// As ISession::Rollback, for the context's session.
  /// \ingroup transactions
  virtual void Rollback() = 0;
  ///@{
  /// As IConnection::Start and Stop, on the context's connection.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  ///@}
  /// As ISession::Unsubscribe.
  virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

}  // namespace korvan
