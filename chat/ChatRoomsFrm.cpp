#include "chat/ChatRoomsFrm.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "chat/ChatFont.h"
#include "chat/ChatStrings.h"
#include "chat/ConnCfgFrm.h"
#include "chat/ConnectAttempt.h"
#include "korvan/context/KRConnectionFactory.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan::chat {
namespace {

constexpr int HeartbeatInterval = 5000;  // ms
constexpr char EnterKey = 13;

QString Q(const char* text) { return QString::fromUtf8(text); }
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The list's rows are 17 pixels high, whatever the style would choose.
class TFixedRowHeight final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option,
                               const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), 17};
  }
};

bool StartsWithNoCase(const std::string& text, std::string_view prefix);

// "failover:(...)" in any letter case: the library reconnects such a connection by itself.
bool IsFailoverURL(const std::string& url) { return StartsWithNoCase(url, "failover:"); }

// The reason of a lost connection on one line and without its closing full stop, as the notice
// adds its own.
std::string OneLineReason(const std::string& reason) {
  std::size_t first = 0;
  std::size_t last = reason.size();
  while (first < last && static_cast<unsigned char>(reason[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(reason[last - 1]) <= ' ') --last;
  std::string text;
  text.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (reason[i] == '\r' && i + 1 < last && reason[i + 1] == '\n') {
      text += ' ';
      ++i;
    } else if (reason[i] == '\r' || reason[i] == '\n') {
      text += ' ';  // a lone line break would split the notice as well
    } else {
      text += reason[i];
    }
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

constexpr int ControlHeight = 25;

// The buttons keep the drawn width, wider only when their caption needs it in this font.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int width) {
  auto* button = new QPushButton(Q(caption), parent);
  button->setObjectName(Q(name));
  const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 16;
  button->setFixedSize(std::max(width, needed), ControlHeight);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

// A panel 41 pixels high whose controls sit 8 pixels from its edges.
QWidget* MakePanel(QWidget* parent, const char* name, QHBoxLayout*& layout) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(Q(name));
  panel->setFixedHeight(41);
  layout = new QHBoxLayout(panel);
  layout->setContentsMargins(8, 8, 8, 8);
  return panel;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string WithChatHeartbeats(const std::string& url) {
  if (!StartsWithNoCase(url, "stomp://") && !StartsWithNoCase(url, "stomp+ssl://")) return url;
  static constexpr std::string_view Option = "connect.heart-beat=";
  static constexpr std::string_view Default = "connect.heart-beat=10000,5000";
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url + "?" + std::string(Default);
  // Option names are looked up ignoring case, as the library does.
  for (std::size_t start = query + 1; start <= url.size();) {
    const std::size_t end = std::min(url.find('&', start), url.size());
    if (StartsWithNoCase(url.substr(start, end - start), Option)) return url;
    start = end + 1;
  }
  return url + (url.back() == '?' || url.back() == '&' ? "" : "&") + std::string(Default);
}

TChatDialogs StandardChatDialogs() {
  TChatDialogs dialogs;
  dialogs.ConnectionDialog = ShowConnectionDialog;
  dialogs.InputQuery = [](QWidget* owner, const QString& caption, const QString& prompt,
                          QString& value) {
    QInputDialog dialog(owner);
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    // Wide enough for its title in a window manager's title bar, and for a long nickname (the
    // edit exists once the dialog has a text value).
    if (auto* edit = dialog.findChild<QLineEdit*>()) edit->setMinimumWidth(280);
    if (dialog.exec() != QDialog::Accepted) return false;
    value = dialog.textValue();
    return true;
  };
  dialogs.ShowError = [](QWidget* owner, const QString& message) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message,
                    QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);  // error texts may carry what a broker sent
    box.exec();
  };
  dialogs.Terminate = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  };
  return dialogs;
}

std::string GetLibraryTitle() {
  const TKRConnectionFactory factory;
  const auto info = factory.GetClientLibraryInfo();
  return info->GetName() + " " + info->GetVersion();
}

TConnectionWatch::TConnectionWatch(TChatRoomsForm* form) : FForm(form) {}

void TConnectionWatch::Detach() noexcept { FForm = nullptr; }

void TConnectionWatch::OnException(const EMQException& exception) {
  // A room's listener that raised leaves the connection as it is: the line is lost, the chat
  // says why.
  if (dynamic_cast<const EKRListenerException*>(&exception) != nullptr) {
    Post(&TChatRoomsForm::ListenerFailed, exception.what());
    return;
  }
  Post(&TChatRoomsForm::ConnectionFailed, exception.what());
}

void TConnectionWatch::OnInterrupted(const std::string& reason) {
  Post(&TChatRoomsForm::ConnectionInterrupted, reason);
}

void TConnectionWatch::OnResumed(const std::string& brokerURL) {
  Post(&TChatRoomsForm::ConnectionResumed, brokerURL);
}

void TConnectionWatch::Post(void (TChatRoomsForm::*event)(const std::string&), std::string text) {
  if (!FForm) return;
  // Queued on the window: the call is dropped with the window, and the watch itself decides at
  // run time whether the window still wants it.
  QMetaObject::invokeMethod(
      FForm.data(),
      [watch = shared_from_this(), event, text = std::move(text)] {
        if (TChatRoomsForm* form = watch->FForm.data()) (form->*event)(text);
      },
      Qt::QueuedConnection);
}

TRoomListener::TRoomListener(TChatRoomsForm* form, QString room)
    : FForm(form), FRoom(std::move(room)) {}

void TRoomListener::OnMessage(const std::shared_ptr<IMessage>& message) {
  if (!FForm) return;
  try {
    FForm->ShowRoomMessage(FRoom, message);
  } catch (const std::exception& error) {
    FForm->AddLine(Q(Format(SMessageHandlerError, error.what())));
  }
}

TChatRoomsForm::TChatRoomsForm(TChatDialogs dialogs, TChatOptions options, QWidget* parent)
    : QMainWindow(parent), FDialogs(std::move(dialogs)), FOptions(std::move(options)) {
  CreateControls();
  FormCreate();
}

TChatRoomsForm::~TChatRoomsForm() { FormDestroy(); }

void TChatRoomsForm::CreateControls() {
  setObjectName(QStringLiteral("ChatRoomsForm"));
  setFont(WindowFont(QStringLiteral("Segoe UI"), 13));
  // The controls below measure their captions in this font as they are made.

  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setCentralWidget(client);

  // The drawn positions (label at 8, the room edit from 56, 200 wide, the buttons after it)
  // held by layouts: in a narrow window the room edit gives way first, down to a width that
  // still takes a name, and no button is ever cut off.
  QHBoxLayout* top = nullptr;
  PanelTop = MakePanel(client, "PanelTop", top);
  LabelRoom = new QLabel(Q(SLabelRoom), PanelTop);
  LabelRoom->setObjectName(QStringLiteral("LabelRoom"));
  EditRoom = new QLineEdit(PanelTop);
  EditRoom->setObjectName(QStringLiteral("EditRoom"));
  EditRoom->setFixedHeight(ControlHeight);
  EditRoom->setMinimumWidth(80);
  EditRoom->setMaximumWidth(200);
  ButtonJoin = MakeButton(PanelTop, "ButtonJoin", SButtonJoin, 75);
  ButtonLeave = MakeButton(PanelTop, "ButtonLeave", SButtonLeave, 105);
  ButtonReconnect = MakeButton(PanelTop, "ButtonReconnect", SButtonReconnect, 90);
  ButtonReconnect->hide();
  ButtonConnect = MakeButton(PanelTop, "ButtonConnect", SButtonConnect, 90);
  ButtonConnect->hide();
  ButtonCancelConnect = MakeButton(PanelTop, "ButtonCancelConnect", SButtonCancelConnect, 75);
  ButtonCancelConnect->hide();
  top->setSpacing(5);
  top->addWidget(LabelRoom);
  // The edit starts at x 56 where the label leaves room for it.
  top->addSpacing(std::max(3, 56 - 8 - 5 - LabelRoom->sizeHint().width()));
  top->addWidget(EditRoom, 1);
  top->addSpacing(3);
  for (QPushButton* button :
       {ButtonJoin, ButtonLeave, ButtonReconnect, ButtonConnect, ButtonCancelConnect}) {
    top->addWidget(button);
  }
  top->addStretch(1);

  Splitter1 = new QSplitter(Qt::Horizontal, client);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setChildrenCollapsible(false);
  ListRooms = new QListWidget(Splitter1);
  ListRooms->setObjectName(QStringLiteral("ListRooms"));
  ListRooms->setSelectionMode(QAbstractItemView::SingleSelection);
  ListRooms->setItemDelegate(new TFixedRowHeight(ListRooms));
  ListRooms->setMinimumWidth(60);
  MemoChat = new QPlainTextEdit(Splitter1);
  MemoChat->setObjectName(QStringLiteral("MemoChat"));
  MemoChat->setReadOnly(true);
  MemoChat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoChat->setMinimumSize(120, 60);
  Splitter1->addWidget(ListRooms);
  Splitter1->addWidget(MemoChat);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({160, 520});

  // The edit stretches with the window, the button keeps to the right edge.
  QHBoxLayout* bottom = nullptr;
  PanelBottom = MakePanel(client, "PanelBottom", bottom);
  EditMessage = new QLineEdit(PanelBottom);
  EditMessage->setObjectName(QStringLiteral("EditMessage"));
  EditMessage->setFixedHeight(ControlHeight);
  EditMessage->setMinimumWidth(80);
  ButtonSend = MakeButton(PanelBottom, "ButtonSend", SButtonSend, 75);
  bottom->setSpacing(6);
  bottom->addWidget(EditMessage, 1);
  bottom->addWidget(ButtonSend);

  layout->addWidget(PanelTop);
  layout->addWidget(Splitter1, 1);
  layout->addWidget(PanelBottom);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setFixedHeight(21);
  StatusText = new QLabel(StatusBar1);
  StatusText->setObjectName(QStringLiteral("StatusText"));
  StatusText->setTextFormat(Qt::PlainText);  // may show an error text from the broker
  StatusText->setMinimumWidth(1);            // a long error text does not widen the window
  StatusBar1->addWidget(StatusText, 1);
  ConnectProgress = new QProgressBar(StatusBar1);
  ConnectProgress->setObjectName(QStringLiteral("ConnectProgress"));
  ConnectProgress->setRange(0, 0);  // busy, no percentage
  ConnectProgress->setTextVisible(false);
  ConnectProgress->setFixedSize(100, 12);
  ConnectProgress->hide();
  StatusBar1->addPermanentWidget(ConnectProgress);
  setStatusBar(StatusBar1);

  TimerHeartbeat = new QTimer(this);
  TimerHeartbeat->setObjectName(QStringLiteral("TimerHeartbeat"));
  TimerHeartbeat->setInterval(HeartbeatInterval);

  connect(ButtonJoin, &QPushButton::clicked, this, [this] { ButtonJoinClick(); });
  connect(ButtonLeave, &QPushButton::clicked, this, [this] { ButtonLeaveClick(); });
  connect(ButtonReconnect, &QPushButton::clicked, this, [this] { ButtonReconnectClick(); });
  connect(ButtonConnect, &QPushButton::clicked, this, [this] { ButtonConnectClick(); });
  connect(ButtonCancelConnect, &QPushButton::clicked, this, [this] { ButtonCancelConnectClick(); });
  connect(ButtonSend, &QPushButton::clicked, this, [this] { ButtonSendClick(); });
  connect(TimerHeartbeat, &QTimer::timeout, this, [this] { TimerHeartbeatTimer(); });
  EditRoom->installEventFilter(this);
  EditMessage->installEventFilter(this);

  setTabOrder(EditRoom, ButtonJoin);
  setTabOrder(ButtonJoin, ButtonLeave);
  setTabOrder(ButtonLeave, ButtonReconnect);
  setTabOrder(ButtonReconnect, ButtonConnect);
  setTabOrder(ButtonConnect, ButtonCancelConnect);
  setTabOrder(ButtonCancelConnect, ListRooms);
  setTabOrder(ListRooms, MemoChat);
  setTabOrder(MemoChat, EditMessage);
  setTabOrder(EditMessage, ButtonSend);
  EditRoom->setFocus();

  // The drawn client area of 680 x 446 below the title bar; the layouts give the minimum.
  resize(680, 446);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  // Not connected until FormCreate connects.
  UpdateControls();
}

void TChatRoomsForm::FormCreate() {
  Consumers.clear();
  // The window alone carries the title: as the application's display name, Qt would append it
  // to the title of every dialog as well.
  const QString title = Q(GetLibraryTitle() + SChatRoomsCaption);
  setWindowTitle(title);
  BrokerURLText = SDefaultChatBrokerURL;
  if (QSettings* settings = FOptions.Settings) {
    const QString url = settings->value(Q(SSettingURL)).toString();
    if (!url.isEmpty()) BrokerURLText = S(url);
    FUserName = S(settings->value(Q(SSettingUser)).toString());
  }
  if (FOptions.UserName) FUserName = *FOptions.UserName;
  if (FOptions.BrokerURL) {
    BrokerURLText = *FOptions.BrokerURL;
    CreateFactoryFromOptions();
    if (!ConnectionFactory) return;  // a URL the factory refuses: shown; Connect... is offered
  } else {
    Guarded([this] {
      ConnectionFactory = FDialogs.ConnectionDialog(this, BrokerURLText, FUserName, QString());
    });
    if (!ConnectionFactory) {
      RequestTerminate();
      return;
    }
    ApplyChatHeartbeats();
  }
  ConnectToBroker(RoomsToJoin());
}

void TChatRoomsForm::CreateFactoryFromOptions() {
  try {
    const TKRCredentials defaults = GetDefaultCredentials();
    ConnectionFactory = std::make_shared<TKRConnectionFactory>(
        FUserName.empty() ? defaults.UserName : FUserName,
        FOptions.Password ? *FOptions.Password : defaults.Password,
        WithChatHeartbeats(BrokerURLText));
  } catch (const std::exception& error) {
    ConnectionFactory.reset();
    FLastError = QString::fromUtf8(error.what());
    AddNotice(Q(Format(SConnectFailed, OneLineReason(error.what()).c_str())));
    UpdateControls();
    if (FDialogs.ShowError) FDialogs.ShowError(this, FLastError);
  }
}

void TChatRoomsForm::ApplyChatHeartbeats() {
  // The URL as typed stays the window's; its factory asks for the chat's heart-beats when the
  // URL names none, so that a lost connection is noticed.
  const std::string url = WithChatHeartbeats(BrokerURLText);
  if (url == BrokerURLText) return;
  if (const auto factory = std::dynamic_pointer_cast<TKRConnectionFactory>(ConnectionFactory)) {
    Guarded([&] { factory->SetBrokerURL(url); });
  }
}

QStringList TChatRoomsForm::RoomsToJoin() const {
  return FStarted ? RoomNames() : QStringList{Q(SExampleTopic)};
}

void TChatRoomsForm::RememberSettings() {
  QSettings* settings = FOptions.Settings;
  if (!settings) return;
  // The password never: it stays in the dialog, a password file or the default credentials.
  settings->setValue(Q(SSettingURL), Q(BrokerURLText));
  std::string user = FUserName;
  if (const auto factory = std::dynamic_pointer_cast<TKRConnectionFactory>(ConnectionFactory)) {
    user = factory->GetUserName();
  }
  settings->setValue(Q(SSettingUser), Q(user));
  if (FNicknameChosen) settings->setValue(Q(SSettingNickname), Nickname);
  settings->sync();
}

bool TChatRoomsForm::AskNickname() {
  if (FOptions.Nickname && !FOptions.Nickname->trimmed().isEmpty()) {
    Nickname = FOptions.Nickname->trimmed();
    return true;
  }
  Nickname = Q(SDefaultNickname);
  if (FOptions.Settings) {
    const QString remembered = FOptions.Settings->value(Q(SSettingNickname)).toString();
    if (!remembered.trimmed().isEmpty()) Nickname = remembered;
  }
  UpdateControls();  // connected behind the prompt: no busy bar, no Cancel
  // Asked again until it says something: a blank nickname would announce "User  entered".
  for (;;) {
    QString value = Nickname;
    if (!FDialogs.InputQuery(this, Q(SEnterNickname), Q(SYourNickname), value)) return false;
    if (!value.trimmed().isEmpty()) {
      Nickname = value.trimmed();
      return true;
    }
    AddNotice(Q(SBlankNickname));
  }
}

void TChatRoomsForm::FormDestroy() {
  if (FConnecting) {
    FConnectingWatch->Detach();
    FConnecting->Cancel();
    FConnecting.reset();
  }
  DisconnectFromBroker();
  Consumers.clear();
}

void TChatRoomsForm::RequestTerminate() {
  FTerminated = true;
  if (FDialogs.Terminate) FDialogs.Terminate();
}

void TChatRoomsForm::Guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    if (FDialogs.ShowError) FDialogs.ShowError(this, QString::fromUtf8(error.what()));
  }
}

void TChatRoomsForm::ConnectToBroker(const QStringList& rooms) {
  if (FConnecting || FContext || !ConnectionFactory) return;
  FStatusBeforeConnect = StatusText->text();
  std::shared_ptr<IMQContext> context;
  try {
    context = ConnectionFactory->CreateContext();
  } catch (const std::exception& error) {
    ConnectFailed(error.what());
    return;
  }
  const bool failover = IsFailoverURL(BrokerURLText);
  // Listening from before the first CONNECT: a loss right after it is not missed.
  auto watch = std::make_shared<TConnectionWatch>(this);
  context->SetExceptionListener(watch);
  if (failover) {
    if (const auto transport = std::dynamic_pointer_cast<ITransportListenerSupport>(context)) {
      transport->AddTransportListener(watch);
    }
  }
  // The worker alone uses the context until its outcome is back on this thread.
  auto producer = std::make_shared<std::shared_ptr<IMQProducer>>();
  FConnectingWatch = watch;
  FConnecting = TConnectAttempt::Start(
      this,
      [context, producer] {
        try {
          *producer = context->CreateProducer();  // connects
        } catch (...) {
          // Not connected: no half-made context stays behind.
          context->Close();
          throw;
        }
      },
      [context] { context->Close(); },
      [this, context, watch, producer, failover, rooms](std::exception_ptr error) {
        FConnecting.reset();
        FConnectingWatch.reset();
        if (error) {
          // Nothing the failed connection reports counts any more.
          watch->Detach();
          ConnectFailed(ErrorText(error));
          return;
        }
        Connected(context, watch, *producer, failover, rooms);
      });
  SetStatusText(Q(Format(SConnecting, BrokerURLText.c_str())));
  UpdateControls();
}

void TChatRoomsForm::Connected(const std::shared_ptr<IMQContext>& context,
                               const std::shared_ptr<TConnectionWatch>& watch,
                               const std::shared_ptr<IMQProducer>& producer, bool failover,
                               const QStringList& rooms) {
  FContext = context;
  Producer = producer;
  FWatch = watch;
  FFailover = failover;
  FReconnecting = false;
  FLastError.clear();
  TimerHeartbeat->start();
  // The nickname once the broker is known to answer: a wrong URL is found before it is asked.
  if (!FNicknameChosen) {
    if (!AskNickname()) {
      DisconnectFromBroker();
      RequestTerminate();
      return;
    }
    FNicknameChosen = true;
  }
  RememberSettings();
  if (!FContext) {
    // Lost while the prompt was open: the rooms wait for Reconnect.
    ListRooms->clear();
    for (const QString& room : rooms) AddRoomName(room);
    UpdateControls();
    return;
  }
  FStarted = true;
  ListRooms->clear();
  UpdateControls();
  Guarded([this, &rooms] {
    for (const QString& room : rooms) JoinRoom(room);
  });
}

void TChatRoomsForm::ConnectFailed(const std::string& reason) {
  FLastError = Q(reason);
  SetStatusText(FStatusBeforeConnect);
  AddNotice(Q(Format(SConnectFailed, OneLineReason(reason).c_str())));
  UpdateControls();
  if (FDialogs.ShowError) FDialogs.ShowError(this, Q(reason));
}

void TChatRoomsForm::DisconnectFromBroker() {
  TimerHeartbeat->stop();
  if (FContext) {
    FWatch->Detach();
    // While reconnecting the leave notices would wait for a broker that may not come back.
    if (!FReconnecting && !FailoverLinkDown()) {
      try {
        for (const QString& room : RoomNames()) {
          SendToRoom(room, Q(Format(SUserLeft, S(Nickname).c_str())), false);
        }
      } catch (const std::exception&) {
        // Leaving: a connection that fails now has nothing more to report to.
      }
    }
    FContext->Close();
  }
  ForgetConnection();
  UpdateControls();
}

void TChatRoomsForm::ForgetConnection() {
  Consumers.clear();
  Producer.reset();
  FContext.reset();
  FWatch.reset();
  FFailover = false;
  FReconnecting = false;
}

void TChatRoomsForm::JoinRoom(const QString& room) {
  // The list's own look-up, which ignores letter case.
  if (!ListRooms->findItems(room, Qt::MatchFixedString).isEmpty()) {
    AddNotice(Q(Format(SAlreadyInRoom, S(room).c_str())));
    return;
  }
  const auto topic = FContext->CreateTopic(S(room));
  const auto consumer = FContext->CreateConsumer(topic);
  try {
    consumer->SetMessageListener(std::make_shared<TRoomListener>(this, room));
    Consumers.push_back(consumer);
    AddRoomName(room);
    ListRooms->setCurrentRow(ListRooms->count() - 1);
    SendToRoom(room, Q(Format(SUserEntered, S(Nickname).c_str())), false);
  } catch (...) {
    // A room that cannot be joined is not left half-joined, so a reconnect does not meet the
    // same error again: no consumer, no list entry.
    if (!Consumers.empty() && Consumers.back() == consumer) {
      Consumers.pop_back();
      delete ListRooms->takeItem(ListRooms->count() - 1);
    }
    try {
      consumer->Close();
    } catch (const std::exception&) {
      // The join's own error is the one to report.
    }
    throw;
  }
  UpdateControls();
}

void TChatRoomsForm::LeaveRoom(int index) {
  const QString room = ListRooms->item(index)->text();
  SendToRoom(room, Q(Format(SUserLeft, S(Nickname).c_str())), false);
  Consumers[static_cast<std::size_t>(index)]->Close();
  Consumers.erase(Consumers.begin() + index);
  delete ListRooms->takeItem(index);
  if (ListRooms->count() > 0) ListRooms->setCurrentRow(0);
  UpdateControls();
}

void TChatRoomsForm::SendToRoom(const QString& room, const QString& text, bool withNickname) {
  const auto message = FContext->CreateTextMessage(S(text));
  if (withNickname) message->SetStringProperty(SNicknameProperty, S(Nickname));
  Producer->Send(FContext->CreateTopic(S(room)), message);
}

void TChatRoomsForm::ShowRoomMessage(const QString& room,
                                     const std::shared_ptr<IMessage>& message) {
  const auto textMessage = std::dynamic_pointer_cast<ITextMessage>(message);
  const QString text = textMessage ? Q(textMessage->GetText()) : Q(SUnexpectedMessageType);
  const QString nick = message ? Q(message->GetStringProperty(SNicknameProperty)) : QString();
  const QString prefix = QLatin1Char('[') + room + QStringLiteral("] ");
  AddLine(nick.isEmpty() ? prefix + text : prefix + nick + QStringLiteral(": ") + text);
}

void TChatRoomsForm::HandleConnectionLost(const std::string& reason) {
  // A loss is shown once, whoever notices it first: a send, the heart-beat check or the
  // connection's exception listener.
  if (!FContext) return;
  TimerHeartbeat->stop();
  FWatch->Detach();
  const QString lost = Q(Format(SConnectionLost, OneLineReason(reason).c_str()));
  AddNotice(lost);
  const QStringList rooms = RoomNames();
  FContext->Close();  // the connection is gone already; closing is only tidying up
  ForgetConnection();
  // The rooms stay listed for Reconnect.
  ListRooms->clear();
  for (const QString& room : rooms) AddRoomName(room);
  SetStatusText(lost);
  UpdateControls();
}

void TChatRoomsForm::ConnectionFailed(const std::string& reason) { HandleConnectionLost(reason); }

void TChatRoomsForm::ConnectionInterrupted(const std::string& /*reason*/) {
  if (!FContext) return;
  // No notice: the library is on it, and the status bar says so until it is back or gives up.
  FReconnecting = true;
  UpdateControls();
}

void TChatRoomsForm::ListenerFailed(const std::string& reason) {
  AddNotice(Q(OneLineReason(reason)));
}

void TChatRoomsForm::ConnectionResumed(const std::string& /*brokerURL*/) {
  if (!FContext) return;
  // The library has subscribed every room again; the window has nothing to join.
  FReconnecting = false;
  UpdateControls();
}

bool TChatRoomsForm::FailoverLinkDown() const {
  if (!FFailover || !FContext) return false;
  const auto info = std::dynamic_pointer_cast<IConnectionInfo>(FContext);
  return info && !info->IsConnected();
}

bool TChatRoomsForm::CanTalk() {
  if (!IsOnline()) return false;
  // The library's word of an interruption may still be on its way: its thread that makes the
  // link again first hands that word to this thread, so a call made here now would wait for the
  // link until the failover time-out.
  if (FailoverLinkDown()) {
    ConnectionInterrupted({});
    return false;
  }
  return true;
}

void TChatRoomsForm::UpdateControls() {
  const bool connected = FContext != nullptr;
  const bool connecting = FConnecting != nullptr;
  const bool online = IsOnline();
  const int rooms = ListRooms->count();
  // The edits stay usable while reconnecting, so a line can be typed in the meantime; only
  // what would talk to the broker waits.
  EditRoom->setEnabled(connected);
  ButtonJoin->setEnabled(online);
  EditMessage->setEnabled(connected);
  ButtonSend->setEnabled(online);
  ButtonLeave->setEnabled(online && rooms > 0);
  // Not connected, there is always a way on: the same settings again, or the dialog.
  ButtonReconnect->setVisible(!connected && !connecting && ConnectionFactory != nullptr);
  ButtonConnect->setVisible(!connected && !connecting);
  ButtonCancelConnect->setVisible(connecting);
  ConnectProgress->setVisible(connecting);
  if (connecting) {
    // The connecting text stays until the outcome is known.
  } else if (FReconnecting) {
    SetStatusText(Q(SReconnecting));
  } else if (connected) {
    SetStatusText(Q(Format(SConnectedAs, S(Nickname).c_str(), rooms)));
  } else if (rooms == 0) {
    SetStatusText(Q(SNotConnected));
  }
}

void TChatRoomsForm::ButtonJoinClick() {
  const QString room = EditRoom->text().trimmed();
  if (room.isEmpty() || !CanTalk()) return;
  // The library reads a comma as the end of one topic name and the start of the next.
  if (room.contains(QLatin1Char(','))) {
    AddNotice(Q(Format(SRoomWithComma, S(room).c_str())));
    return;
  }
  try {
    JoinRoom(room);
    EditRoom->clear();
  } catch (const std::exception& error) {
    HandleConnectionLost(error.what());
  }
}

void TChatRoomsForm::ButtonLeaveClick() {
  const QList<QListWidgetItem*> selected = ListRooms->selectedItems();
  if (selected.isEmpty() || !CanTalk()) return;
  try {
    LeaveRoom(ListRooms->row(selected.first()));
  } catch (const std::exception& error) {
    HandleConnectionLost(error.what());
  }
}

void TChatRoomsForm::ButtonSendClick() {
  if (!CanTalk() || EditMessage->text().isEmpty()) return;
  if (EditMessage->text().trimmed().isEmpty()) {
    AddNotice(Q(SBlankLine));
    return;
  }
  const QList<QListWidgetItem*> selected = ListRooms->selectedItems();
  if (selected.isEmpty()) {
    AddNotice(Q(SSelectRoom));
    return;
  }
  try {
    SendToRoom(selected.first()->text(), EditMessage->text(), true);
    EditMessage->clear();
  } catch (const std::exception& error) {
    HandleConnectionLost(error.what());
  }
}

void TChatRoomsForm::ButtonReconnectClick() {
  // The listed rooms stay listed while connecting, and are joined again once connected.
  ConnectToBroker(RoomsToJoin());
}

void TChatRoomsForm::ButtonConnectClick() {
  if (FConnecting || FContext) return;
  std::string url = BrokerURLText;
  std::string user = FUserName;
  std::shared_ptr<IConnectionFactory> factory;
  Guarded([&] { factory = FDialogs.ConnectionDialog(this, url, user, FLastError); });
  if (!factory) return;
  ConnectionFactory = std::move(factory);
  BrokerURLText = url;
  FUserName = user;
  ApplyChatHeartbeats();
  ConnectToBroker(RoomsToJoin());
}

void TChatRoomsForm::ButtonCancelConnectClick() {
  if (!FConnecting) return;
  FConnectingWatch->Detach();
  FConnecting->Cancel();
  FConnecting.reset();
  FConnectingWatch.reset();
  SetStatusText(FStatusBeforeConnect);
  AddNotice(Q(SConnectCancelledNotice));
  UpdateControls();
}

void TChatRoomsForm::TimerHeartbeatTimer() {
  // While a failover connection reconnects there is no link to check; the watch says when it
  // is back (the timer checks again from then on) or when the library gives up.
  if (!CanTalk()) return;
  const auto heartbeat = std::dynamic_pointer_cast<IHeartbeat>(FContext);
  if (!heartbeat) return;
  // A failover link that went down since CanTalk raises here: the watch's events decide then.
  const auto reconnectingSoon = [this] {
    if (!FailoverLinkDown()) return false;
    ConnectionInterrupted({});
    return true;
  };
  try {
    heartbeat->CheckHeartbeat();
    heartbeat->SendHeartbeat();
  } catch (const EKRStompServerHeartbeatMissing& error) {
    HandleConnectionLost(error.what());
  } catch (const EKRStompError&) {
    if (reconnectingSoon()) return;
    // No heart-beats negotiated (or STOMP 1.0): nothing to watch. When the URL did not ask
    // for any, that is its choice, not the broker's.
    TimerHeartbeat->stop();
    const bool asked = QString::fromStdString(BrokerURLText)
                           .contains(QStringLiteral("connect.heart-beat"), Qt::CaseInsensitive) ||
                       WithChatHeartbeats(BrokerURLText) != BrokerURLText;
    AddNotice(Q(asked ? SNoHeartbeats : SNoHeartbeatsAsked));
  } catch (const std::exception& error) {
    if (reconnectingSoon()) return;
    HandleConnectionLost(error.what());
  }
}

void TChatRoomsForm::EditRoomKeyPress(char& key) {
  if (key != EnterKey) return;
  key = 0;
  ButtonJoinClick();
}

void TChatRoomsForm::EditMessageKeyPress(char& key) {
  if (key != EnterKey) return;
  key = 0;
  ButtonSendClick();
}

bool TChatRoomsForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == EditRoom || watched == EditMessage)) {
    const auto* keyEvent = static_cast<QKeyEvent*>(event);
    if (keyEvent->key() == Qt::Key_Return || keyEvent->key() == Qt::Key_Enter) {
      char key = EnterKey;
      if (watched == EditRoom) {
        EditRoomKeyPress(key);
      } else {
        EditMessageKeyPress(key);
      }
      if (key == 0) return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TChatRoomsForm::AddLine(const QString& line) { MemoChat->appendPlainText(line); }

void TChatRoomsForm::AddNotice(const QString& notice) {
  AddLine(Q(Format(SNoticeFormat, S(notice).c_str())));
}

void TChatRoomsForm::SetStatusText(const QString& text) { StatusText->setText(text); }

QStringList TChatRoomsForm::RoomNames() const {
  QStringList rooms;
  for (int i = 0; i < ListRooms->count(); ++i) rooms.append(ListRooms->item(i)->text());
  return rooms;
}

void TChatRoomsForm::AddRoomName(const QString& room) { ListRooms->addItem(room); }

}  // namespace korvan::chat
