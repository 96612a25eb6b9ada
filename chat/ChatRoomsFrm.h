#pragma once
// The chat rooms window. Every room is a broker topic: joining subscribes a consumer whose
// listener shows the room's lines, sending puts a text message with the "nickname" property on
// the selected room's topic. A 5 s timer checks and sends heart-beats; any error of the broker
// connection turns into the lost state, from which Reconnect rejoins the listed rooms.
//
// A failover URL reconnects by itself: while the library looks for a broker the window says
// "Reconnecting ..." and sends, joins and leaves nothing (those calls would wait for the link);
// once it is back the library has subscribed the rooms again. A loss the library gives up on
// (its reconnect attempts used up, or an ERROR from the broker) is the lost state as above.
//
// Everything here runs on the GUI thread, the room listeners too: the program installs the
// library's main-thread waker on the Qt event loop (QtMainThreadWaker.h) before it makes a
// connection, so received messages are handed to the GUI thread in order.

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvan/session/KRMQInterfaces.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTimer;

namespace korvan::chat {

/// The dialogs and the process control the window uses, replaceable so that tests drive the
/// window without modal loops. StandardChatDialogs gives the program's own.
struct TChatDialogs {
  /// Shows the connection dialog with the URL; a factory on OK (URL updated), nullptr otherwise.
  std::function<std::shared_ptr<IConnectionFactory>(QWidget* owner, std::string& brokerURL)>
      ConnectionDialog;
  /// The single-line input dialog: false on Cancel; on OK, Value holds the edited text.
  std::function<bool(QWidget* owner, const QString& caption, const QString& prompt, QString& value)>
      InputQuery;
  /// How an error that escapes an event is shown to the user.
  std::function<void(QWidget* owner, const QString& message)> ShowError;
  /// Asks the application to end once its event loop runs.
  std::function<void()> Terminate;
};

[[nodiscard]] TChatDialogs StandardChatDialogs();

/// The library's name and version, e.g. "Korvan STOMP Client for ActiveMQ 10.3".
[[nodiscard]] std::string GetLibraryTitle();

class TChatRoomsForm;

/// What the connection tells about its link, handed to the window that made it: a loss that is
/// not recovered and, for a failover URL, the reconnect beginning and ending. Each event reaches
/// the window through its event loop, never inside the library's call: the library may call from
/// within one of the window's own calls that waits (a receipt, the end of the receive thread),
/// and the window's rooms and connection must not change under that call. Once detached, or
/// once the window is gone, nothing more reaches it. Used on the GUI thread (the chat's
/// main-thread waker brings the library's calls there).
class TConnectionWatch final : public IExceptionListener,
                               public ITransportListener,
                               public std::enable_shared_from_this<TConnectionWatch> {
 public:
  explicit TConnectionWatch(TChatRoomsForm* form);
  /// The window has closed or replaced this connection: its events, also those on their way,
  /// are dropped.
  void Detach() noexcept;

  void OnException(const EMQException& exception) override;
  void OnInterrupted(const std::string& reason) override;
  void OnResumed(const std::string& brokerURL) override;

 private:
  void Post(void (TChatRoomsForm::*event)(const std::string&), std::string text);

  QPointer<TChatRoomsForm> FForm;
};

/// The listener of one joined room: shows each message in the form's chat memo; an error
/// becomes a line of its own. Runs on the GUI thread; does nothing once the form is gone.
class TRoomListener final : public IMessageListener {
 public:
  TRoomListener(TChatRoomsForm* form, QString room);
  void OnMessage(const std::shared_ptr<IMessage>& message) override;

 private:
  QPointer<TChatRoomsForm> FForm;
  QString FRoom;
};

class TChatRoomsForm : public QMainWindow {
  Q_OBJECT

 public:
  /// Shows the connection dialog and the nickname prompt, connects and joins "ExampleTopic".
  /// When either dialog is cancelled the application is asked to end (Terminated()).
  explicit TChatRoomsForm(TChatDialogs dialogs = StandardChatDialogs(), QWidget* parent = nullptr);
  /// Announces the leave in every room and closes the connection.
  ~TChatRoomsForm() override;

  [[nodiscard]] bool Terminated() const noexcept { return FTerminated; }
  /// True from connecting until the connection is closed or lost; also while a failover
  /// connection reconnects.
  [[nodiscard]] bool IsConnected() const noexcept { return FContext != nullptr; }
  /// True between the failover connection's interruption and its resumption.
  [[nodiscard]] bool IsReconnecting() const noexcept { return FReconnecting; }
  [[nodiscard]] const QString& GetNickname() const noexcept { return Nickname; }
  [[nodiscard]] const std::string& GetBrokerURLText() const noexcept { return BrokerURLText; }
  /// The context of the connection; nullptr while not connected.
  [[nodiscard]] const std::shared_ptr<IMQContext>& GetContext() const noexcept { return FContext; }

  // Events.
  void ButtonJoinClick();
  void ButtonLeaveClick();
  void ButtonSendClick();
  void ButtonReconnectClick();
  void TimerHeartbeatTimer();
  /// Key is the typed character; Enter (13) is swallowed (set to 0) and runs the button.
  void EditRoomKeyPress(char& key);
  void EditMessageKeyPress(char& key);

  /// Shows one received message of Room in the chat memo; used by the room listeners.
  void ShowRoomMessage(const QString& room, const std::shared_ptr<IMessage>& message);
  /// Adds one line to the chat memo.
  void AddLine(const QString& line);

  QWidget* PanelTop;
  QLabel* LabelRoom;
  QLineEdit* EditRoom;
  QPushButton* ButtonJoin;
  QPushButton* ButtonLeave;
  QPushButton* ButtonReconnect;
  QListWidget* ListRooms;
  QSplitter* Splitter1;
  QPlainTextEdit* MemoChat;
  QWidget* PanelBottom;
  QLineEdit* EditMessage;
  QPushButton* ButtonSend;
  QStatusBar* StatusBar1;
  /// The status bar's one text.
  QLabel* StatusText;
  QTimer* TimerHeartbeat;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TConnectionWatch;

  void CreateControls();
  void FormCreate();
  void FormDestroy();
  void ConnectToBroker();
  void DisconnectFromBroker();
  void JoinRoom(const QString& room);
  void LeaveRoom(int index);
  void SendToRoom(const QString& room, const QString& text, bool withNickname);
  void HandleConnectionLost(const std::string& reason);
  /// Drops the connection and everything made on it, without a word to the broker.
  void ForgetConnection();
  // The events of the connection's watch.
  void ConnectionFailed(const std::string& reason);
  void ConnectionInterrupted(const std::string& reason);
  void ConnectionResumed(const std::string& brokerURL);
  /// Connected and not reconnecting as far as the window knows.
  [[nodiscard]] bool IsOnline() const noexcept { return FContext && !FReconnecting; }
  /// A failover connection whose link is down, whether or not the window has heard of it.
  [[nodiscard]] bool FailoverLinkDown() const;
  /// Whether a send, join or leave may go out now, without waiting for the link. A failover
  /// link found down turns the window to reconnecting at once.
  [[nodiscard]] bool CanTalk();
  void UpdateControls();
  void AddNotice(const QString& notice);
  void SetStatusText(const QString& text);
  [[nodiscard]] QStringList RoomNames() const;
  void AddRoomName(const QString& room);
  /// Runs an event's work; an error that escapes it is shown through the dialogs' ShowError.
  void Guarded(const std::function<void()>& work);
  void RequestTerminate();

  TChatDialogs FDialogs;
  std::string BrokerURLText;
  std::shared_ptr<IConnectionFactory> ConnectionFactory;
  std::shared_ptr<IMQContext> FContext;
  std::shared_ptr<IMQProducer> Producer;
  /// Listens to FContext; detached when the window closes or drops that connection.
  std::shared_ptr<TConnectionWatch> FWatch;
  QString Nickname;
  /// One per entry of ListRooms, in the same order.
  std::vector<std::shared_ptr<IMQConsumer>> Consumers;
  /// Whether FContext came from a failover URL: it reconnects by itself.
  bool FFailover = false;
  bool FReconnecting = false;
  bool FTerminated = false;
};

}  // namespace korvan::chat
