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
// Connecting (at the start, Reconnect and Connect...) runs on a worker thread (TConnectAttempt):
// the window keeps repainting, shows a busy bar and offers Cancel meanwhile. The nickname is
// asked once the first connection works, so a wrong URL is found before it. A window that is
// not connected always has a way on: Connect... opens the connection dialog again, and Reconnect
// tries the last settings again.
//
// Everything here runs on the GUI thread, the room listeners too: the program installs the
// library's main-thread waker on the Qt event loop (QtMainThreadWaker.h) before it makes a
// connection, so received messages are handed to the GUI thread in order.

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/session/KRMQInterfaces.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSplitter;
class QStatusBar;
class QTimer;

namespace korvan::chat {

/// The dialogs and the process control the window uses, replaceable so that tests drive the
/// window without modal loops. StandardChatDialogs gives the program's own.
struct TChatDialogs {
  /// Shows the connection dialog with the URL, the user name (empty: the default one) and the
  /// error of the last failed connect (empty at the start); a factory on OK (URL and user
  /// updated), nullptr otherwise.
  std::function<std::shared_ptr<IConnectionFactory>(QWidget* owner, std::string& brokerURL,
                                                    std::string& userName, const QString& error)>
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

/// What the command line gives, and where the window remembers its settings.
struct TChatOptions {
  /// Connect to this URL without showing the connection dialog.
  std::optional<std::string> BrokerURL;
  /// The user name, and the password (from a file: never on the command line); the library's
  /// default credentials where not given.
  std::optional<std::string> UserName;
  std::optional<std::string> Password;
  /// The nickname, without the prompt (a blank one is asked for all the same).
  std::optional<QString> Nickname;
  /// Where the URL, the user name and the nickname of the last working start are kept and read
  /// back (never the password); nullptr keeps nothing.
  QSettings* Settings = nullptr;
};

/// Url with the chat's heart-beats (connect.heart-beat=10000,5000) when it is a plain stomp or
/// stomp+ssl URL that names no heart-beats of its own, so a lost connection is noticed; any other
/// URL as it stands.
[[nodiscard]] std::string WithChatHeartbeats(const std::string& url);

/// The library's name and version, e.g. "Korvan STOMP Client for ActiveMQ 10.3".
[[nodiscard]] std::string GetLibraryTitle();

class TChatRoomsForm;
class TConnectAttempt;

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
  /// Shows the connection dialog (unless Options give the URL) and starts connecting; once
  /// connected, asks the nickname (unless Options give one) and joins "ExampleTopic". When
  /// either dialog is cancelled the application is asked to end (Terminated()).
  explicit TChatRoomsForm(TChatDialogs dialogs = StandardChatDialogs(), TChatOptions options = {},
                          QWidget* parent = nullptr);
  /// Announces the leave in every room and closes the connection.
  ~TChatRoomsForm() override;

  [[nodiscard]] bool Terminated() const noexcept { return FTerminated; }
  /// True from a connect that worked until the connection is closed or lost; also while a failover
  /// connection reconnects.
  [[nodiscard]] bool IsConnected() const noexcept { return FContext != nullptr; }
  /// True between the failover connection's interruption and its resumption.
  [[nodiscard]] bool IsReconnecting() const noexcept { return FReconnecting; }
  /// True while a connect (start, Reconnect, Connect...) runs on its worker thread.
  [[nodiscard]] bool IsConnecting() const noexcept { return FConnecting != nullptr; }
  [[nodiscard]] const QString& GetNickname() const noexcept { return Nickname; }
  [[nodiscard]] const std::string& GetBrokerURLText() const noexcept { return BrokerURLText; }
  /// The context of the connection; nullptr while not connected.
  [[nodiscard]] const std::shared_ptr<IMQContext>& GetContext() const noexcept { return FContext; }

  // Events.
  void ButtonJoinClick();
  void ButtonLeaveClick();
  void ButtonSendClick();
  void ButtonReconnectClick();
  /// Opens the connection dialog again and connects with its settings, rejoining listed rooms.
  void ButtonConnectClick();
  /// Abandons the connect in progress.
  void ButtonCancelConnectClick();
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
  QPushButton* ButtonConnect;
  QPushButton* ButtonCancelConnect;
  QListWidget* ListRooms;
  QSplitter* Splitter1;
  QPlainTextEdit* MemoChat;
  QWidget* PanelBottom;
  QLineEdit* EditMessage;
  QPushButton* ButtonSend;
  QStatusBar* StatusBar1;
  /// The status bar's one text.
  QLabel* StatusText;
  /// Busy while connecting.
  QProgressBar* ConnectProgress;
  QTimer* TimerHeartbeat;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TConnectionWatch;

  void CreateControls();
  void FormCreate();
  void FormDestroy();
  /// Starts connecting with ConnectionFactory on a worker thread; once connected, joins Rooms
  /// (after the nickname prompt, when no nickname was chosen yet).
  void ConnectToBroker(const QStringList& rooms);
  void Connected(const std::shared_ptr<IMQContext>& context,
                 const std::shared_ptr<TConnectionWatch>& watch,
                 const std::shared_ptr<IMQProducer>& producer, bool failover,
                 const QStringList& rooms);
  void ConnectFailed(const std::string& reason);
  /// Asks the nickname until one that is not blank is given; false when cancelled.
  bool AskNickname();
  /// The factory for the command line's URL and credentials.
  void CreateFactoryFromOptions();
  void RememberSettings();
  /// Gives ConnectionFactory the chat's heart-beats when BrokerURLText names none.
  void ApplyChatHeartbeats();
  /// The rooms a connect joins: the listed ones, or "ExampleTopic" before the first start.
  [[nodiscard]] QStringList RoomsToJoin() const;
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
  /// A room's listener raised (the exception listener's EKRListenerException): a notice.
  void ListenerFailed(const std::string& reason);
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
  TChatOptions FOptions;
  std::string BrokerURLText;
  /// The user name of the connection dialog (empty: the default one).
  std::string FUserName;
  /// The connect running on its worker thread, and the watch of its connection.
  std::shared_ptr<TConnectAttempt> FConnecting;
  std::shared_ptr<TConnectionWatch> FConnectingWatch;
  /// The status text before connecting began, shown again when it fails or is cancelled.
  QString FStatusBeforeConnect;
  /// The error of the last failed connect, shown by the connection dialog.
  QString FLastError;
  /// Whether a nickname was chosen (the first connect asks it) and a start has joined its room.
  bool FNicknameChosen = false;
  bool FStarted = false;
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
