#include "chat/ConnCfgFrm.h"

#include <QAction>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "chat/ChatFont.h"
#include "chat/ChatStrings.h"
#include "chat/ChatTrace.h"
#include "chat/ConnectAttempt.h"
#include "korvan/context/KRConnectionFactory.h"

namespace korvan::chat {
namespace {

// Both overloads read UTF-8, and toStdString gives UTF-8 back, so non-ASCII names and passwords
// survive the trip through the edits.
QString Q(const char* text) { return QString::fromUtf8(text); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The dialog as drawn: labels at x 16, edits from x 88, 369 wide, so 475 pixels in all.
constexpr int LabelColumnWidth = 72;
constexpr int EditWidth = 369;

// An eye, drawn rather than shipped as a file; crossed out while the password is shown.
QIcon EyeIcon(const QColor& color, bool crossed) {
  QPixmap pixmap(16, 16);
  // A new pixmap has undefined content, so it is cleared before painting.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.4));
  QPainterPath outline;
  outline.moveTo(1.5, 8);
  // The middle point only pulls the curve: the lid peaks halfway to it, at y = (8 + 1.5) / 2 =
  // 4.75, and the lower one mirrors it at 11.25.
  outline.quadTo(8, 1.5, 14.5, 8);
  outline.quadTo(8, 14.5, 1.5, 8);
  painter.drawPath(outline);
  painter.setBrush(color);
  painter.drawEllipse(QPointF(8, 8), 2.2, 2.2);
  if (crossed) painter.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
  return QIcon(pixmap);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption) {
  auto* label = new QLabel(Q(caption), parent);
  label->setObjectName(Q(name));
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* hint) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(Q(name));
  edit->setMinimumSize(EditWidth, 21);
  edit->setToolTip(Q(hint));
  edit->setPlaceholderText(Q(hint));
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int width) {
  auto* button = new QPushButton(Q(caption), parent);
  button->setObjectName(Q(name));
  button->setMinimumSize(width, 25);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

TConnCfgForm::TConnCfgForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("ConnCfgForm"));
  setWindowTitle(Q(SConnectionConfiguration));
  setFont(WindowFont(QStringLiteral("Tahoma"), 11));
  // A fixed dialog border: no resizing, no minimise or maximise.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  LabelURL = MakeLabel(this, "LabelURL", SLabelURL);
  LabelUser = MakeLabel(this, "LabelUser", SLabelUser);
  LabelPass = MakeLabel(this, "LabelPass", SLabelPass);
  LblConnectedWith = MakeLabel(this, "LblConnectedWith", SConnectedWith);
  QFont bold = LblConnectedWith->font();
  bold.setBold(true);
  LblConnectedWith->setFont(bold);
  LblConnectedWith->hide();

  // Broker and error texts come from the network: plain text, wrapped, and scrolled when they
  // run longer than the three lines the dialog has room for.
  BrokerInfoArea = new QScrollArea(this);
  BrokerInfoArea->setObjectName(QStringLiteral("BrokerInfoArea"));
  BrokerInfoArea->setFrameShape(QFrame::NoFrame);
  BrokerInfoArea->setWidgetResizable(true);
  BrokerInfoArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  BrokerInfoArea->setFixedHeight(3 * fontMetrics().lineSpacing() + 4);
  LblBrokerInfo = MakeLabel(this, "LblBrokerInfo", SLblBrokerInfo);
  LblBrokerInfo->setTextFormat(Qt::PlainText);
  LblBrokerInfo->setWordWrap(true);
  LblBrokerInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LblBrokerInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  BrokerInfoArea->setWidget(LblBrokerInfo);
  LblBrokerInfo->hide();  // after setWidget, which shows it
  BrokerInfoArea->setBackgroundRole(QPalette::Window);
  LblBrokerInfo->setBackgroundRole(QPalette::Window);

  TestProgress = new QProgressBar(this);
  TestProgress->setObjectName(QStringLiteral("TestProgress"));
  TestProgress->setRange(0, 0);  // busy, no percentage
  TestProgress->setTextVisible(false);
  TestProgress->setMaximumHeight(12);
  TestProgress->hide();

  EditURL = MakeEdit(this, "EditURL", SHintServer);
  EditUser = MakeEdit(this, "EditUser", SHintUserName);
  EditPass = MakeEdit(this, "EditPass", SHintPassword);
  LabelURL->setBuddy(EditURL);
  LabelUser->setBuddy(EditUser);
  LabelPass->setBuddy(EditPass);

  // The password is masked; the eye in the edit shows it while the user wants to check it.
  ActionShowPassword = EditPass->addAction(QIcon(), QLineEdit::TrailingPosition);
  ActionShowPassword->setObjectName(QStringLiteral("ActionShowPassword"));
  ActionShowPassword->setCheckable(true);
  connect(ActionShowPassword, &QAction::toggled, this,
          [this](bool shown) { SetPasswordShown(shown); });
  SetPasswordShown(false);

  btnOk = MakeButton(this, "btnOk", SButtonOk, 75);
  btnOk->setDefault(true);
  btnCancel = MakeButton(this, "btnCancel", SButtonCancel, 75);
  btnTestConnection = MakeButton(this, "btnTestConnection", SButtonTestConnection, 192);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // Esc rejects a QDialog by itself, as a cancel button does.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnTestConnection, &QPushButton::clicked, this, [this] { btnTestConnectionClick(); });

  // The drawn layout (labels at x 16, edits from x 88 to the right margin, buttons at the
  // bottom), kept by layouts so that other fonts and longer texts still fit.
  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(16);
  fields->setVerticalSpacing(6);
  fields->setColumnMinimumWidth(0, LabelColumnWidth - 16);
  fields->addWidget(LabelURL, 0, 0);
  fields->addWidget(EditURL, 0, 1);
  fields->addWidget(LabelUser, 1, 0);
  fields->addWidget(EditUser, 1, 1);
  fields->addWidget(LabelPass, 2, 0);
  fields->addWidget(EditPass, 2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addWidget(btnTestConnection);
  buttons->addStretch(1);
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 18, 13);
  layout->setSpacing(4);
  layout->addLayout(fields);
  layout->addSpacing(6);
  layout->addWidget(LblConnectedWith);
  layout->addWidget(BrokerInfoArea);
  layout->addWidget(TestProgress);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // A fixed dialog border: the size the contents need, the drawn one with the drawn font.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // The labels' row keeps its height whether they are shown or not, so the dialog does not
  // jump when a test ends.
  QSizePolicy keep = LblConnectedWith->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  LblConnectedWith->setSizePolicy(keep);
  keep = TestProgress->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  TestProgress->setSizePolicy(keep);

  setTabOrder(EditURL, EditUser);
  setTabOrder(EditUser, EditPass);
  setTabOrder(EditPass, btnOk);
  setTabOrder(btnOk, btnCancel);
  setTabOrder(btnCancel, btnTestConnection);

  const TKRCredentials credentials = GetDefaultCredentials();
  EditURL->setText(Q(SDialogBrokerURL));
  EditUser->setText(Q(credentials.UserName));
  EditPass->setText(Q(credentials.Password));
}

TConnCfgForm::~TConnCfgForm() { CancelTest(); }

// Keeps echo mode, icon and tip in step. The tip names what the next click does, so a visible
// password gets "Hide password".
void TConnCfgForm::SetPasswordShown(bool shown) {
  EditPass->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  ActionShowPassword->setIcon(EyeIcon(palette().color(QPalette::Text), shown));
  const QString tip = Q(shown ? SHidePassword : SShowPassword);
  ActionShowPassword->setText(tip);
  ActionShowPassword->setToolTip(tip);
}

// Each call makes a new factory from the edits as they are now; later typing does not change one
// already returned.
std::shared_ptr<IConnectionFactory> TConnCfgForm::CreateConnectionFactory() const {
  auto factory = std::make_shared<TKRConnectionFactory>();
  factory->SetBrokerURL(EditURL->text().toStdString());
  factory->SetUserName(EditUser->text().toStdString());
  factory->SetPassword(EditPass->text().toStdString());
  ApplyFrameTrace(*factory);
  return factory;
}

void TConnCfgForm::ShowInfo(const QString& text, bool connected) {
  LblConnectedWith->setVisible(connected);
  LblBrokerInfo->setText(text);
  LblBrokerInfo->show();
}

void TConnCfgForm::ShowError(const QString& error) { ShowInfo(error, false); }

void TConnCfgForm::SetTesting(bool testing) {
  TestProgress->setVisible(testing);
  btnTestConnection->setEnabled(!testing);
}

void TConnCfgForm::btnTestConnectionClick() {
  if (FTest) return;
  LblConnectedWith->hide();
  LblBrokerInfo->hide();
  std::shared_ptr<IConnection> connection;
  try {
    connection = CreateConnectionFactory()->CreateConnection();
  } catch (const std::exception& error) {
    // No connection to close: a URL the factory rejects is known without the network.
    ShowInfo(QString::fromUtf8(error.what()), false);
    emit TestFinished();
    return;
  }
  auto server = std::make_shared<std::string>();
  SetTesting(true);
  FTest = TConnectAttempt::Start(
      this,
      [connection, server] {
        try {
          connection->Start();
          *server = std::dynamic_pointer_cast<IConnectionInfo>(connection)->GetServer();
        } catch (...) {
          connection->Close();
          throw;
        }
        // The test connection is closed on this thread too: a DISCONNECT to a slow broker
        // does not hold up the window.
        connection->Close();
      },
      [connection] { connection->Close(); },
      [this, server](std::exception_ptr error) {
        FTest.reset();
        SetTesting(false);
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& failure) {
            ShowInfo(QString::fromUtf8(failure.what()), false);
          }
        } else {
          FBrokerInfo = *server;
          ShowInfo(Q(FBrokerInfo), true);
        }
        emit TestFinished();
      });
}

void TConnCfgForm::CancelTest() {
  if (!FTest) return;
  FTest->Cancel();
  FTest.reset();
  SetTesting(false);
}

void TConnCfgForm::accept() {
  CancelTest();
  QDialog::accept();
}

void TConnCfgForm::reject() {
  if (FTest) {
    CancelTest();
    return;
  }
  QDialog::reject();
}

std::shared_ptr<IConnectionFactory> ShowConnectionDialog(QWidget* owner, std::string& brokerURL,
                                                         std::string& userName,
                                                         const QString& error) {
  TConnCfgForm dialog(owner);
  dialog.EditURL->setText(Q(brokerURL));
  if (!userName.empty()) dialog.EditUser->setText(Q(userName));
  if (!error.isEmpty()) dialog.ShowError(error);
  if (dialog.exec() != QDialog::Accepted) return nullptr;
  auto factory = dialog.CreateConnectionFactory();
  brokerURL = dialog.EditURL->text().toStdString();
  userName = dialog.EditUser->text().toStdString();
  return factory;
}

}  // namespace korvan::chat
