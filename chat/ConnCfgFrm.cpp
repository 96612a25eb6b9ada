/*
 * Builds a fixed-size dialog from hand-placed widgets and turns its edits into a connection
 * factory. The edits are the only store of the settings: the test button and the confirmed dialog
 * both read them through CreateConnectionFactory, so a test uses the same settings and frame trace
 * as the chat's own connection would. ShowConnectionDialog wraps the whole sequence, from filling
 * in the URL through the modal loop to handing back the factory.
 */
#include "chat/ConnCfgFrm.h"

#include <QAction>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <exception>

#include "chat/ChatStrings.h"
#include "chat/ChatTrace.h"
#include "korvan/context/KRConnectionFactory.h"

namespace korvan::chat {
namespace {

// Both overloads read UTF-8, and toStdString gives UTF-8 back, so non-ASCII names and passwords
// survive the trip through the edits.
QString Q(const char* text) { return QString::fromUtf8(text); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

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

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, int x, int y) {
  auto* label = new QLabel(Q(caption), parent);
  label->setObjectName(Q(name));
  label->move(x, y);
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* hint, int y) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(Q(name));
  // The right edge is 88 + 369 = 457, shared with the broker text (16 + 441) and the Cancel button
  // (382 + 75).
  edit->setGeometry(88, y, 369, 21);
  edit->setToolTip(Q(hint));
  edit->setPlaceholderText(Q(hint));
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int x, int width) {
  auto* button = new QPushButton(Q(caption), parent);
  button->setObjectName(Q(name));
  button->setGeometry(x, 160, width, 25);
  // Buttons in a QDialog are auto-default, so a focused one would become the button Enter presses;
  // switched off, that role stays with btnOk.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

TConnCfgForm::TConnCfgForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("ConnCfgForm"));
  setWindowTitle(Q(SConnectionConfiguration));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  // Set before the labels are made, because MakeLabel sizes each one by the font it has then.
  setFont(font);
  setFixedSize(475, 198);
  // A fixed dialog border: no resizing, no minimise or maximise.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  LabelURL = MakeLabel(this, "LabelURL", SLabelURL, 16, 19);
  LabelUser = MakeLabel(this, "LabelUser", SLabelUser, 16, 46);
  LabelPass = MakeLabel(this, "LabelPass", SLabelPass, 16, 73);
  LblConnectedWith = MakeLabel(this, "LblConnectedWith", SConnectedWith, 16, 104);
  QFont bold = LblConnectedWith->font();
  bold.setBold(true);
  LblConnectedWith->setFont(bold);
  // Bold text is wider than the text MakeLabel measured.
  LblConnectedWith->adjustSize();
  LblConnectedWith->hide();
  LblBrokerInfo = MakeLabel(this, "LblBrokerInfo", SLblBrokerInfo, 16, 120);
  // Broker and error texts come from the network: plain text, wrapped within the dialog.
  LblBrokerInfo->setTextFormat(Qt::PlainText);
  LblBrokerInfo->setWordWrap(true);
  LblBrokerInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Ends at y = 156, just above the buttons at 160; text that needs more height is cut off.
  LblBrokerInfo->setGeometry(16, 120, 441, 36);
  LblBrokerInfo->hide();

  EditURL = MakeEdit(this, "EditURL", SHintServer, 16);
  EditUser = MakeEdit(this, "EditUser", SHintUserName, 43);
  EditPass = MakeEdit(this, "EditPass", SHintPassword, 70);
  LabelURL->setBuddy(EditURL);
  LabelUser->setBuddy(EditUser);
  LabelPass->setBuddy(EditPass);

  // The password is masked; the eye in the edit shows it while the user wants to check it.
  ActionShowPassword = EditPass->addAction(QIcon(), QLineEdit::TrailingPosition);
  ActionShowPassword->setObjectName(QStringLiteral("ActionShowPassword"));
  ActionShowPassword->setCheckable(true);
  connect(ActionShowPassword, &QAction::toggled, this,
          [this](bool shown) { SetPasswordShown(shown); });
  // The action starts unchecked and so emits no toggled signal; this call sets the first mask,
  // icon and tip.
  SetPasswordShown(false);

  btnOk = MakeButton(this, "btnOk", SButtonOk, 295, 75);
  btnOk->setDefault(true);
  btnCancel = MakeButton(this, "btnCancel", SButtonCancel, 382, 75);
  btnTestConnection = MakeButton(this, "btnTestConnection", SButtonTestConnection, 17, 192);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // Esc rejects a QDialog by itself, as a cancel button does.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnTestConnection, &QPushButton::clicked, this, [this] { btnTestConnectionClick(); });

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

// Earlier results are hidden first, so an error never stands under a "Connected with" left by a
// previous test. The connection is declared outside the try so that it is also closed when a step
// after its creation throws; if creation itself throws, it stays null and the close is skipped.
void TConnCfgForm::btnTestConnectionClick() {
  LblConnectedWith->hide();
  LblBrokerInfo->hide();
  std::shared_ptr<IConnection> connection;
  try {
    connection = CreateConnectionFactory()->CreateConnection();
    connection->Start();
    // Assigned only once GetServer has returned, so a failed test keeps the text of the last
    // successful one.
    FBrokerInfo = std::dynamic_pointer_cast<IConnectionInfo>(connection)->GetServer();
    LblConnectedWith->show();
    LblBrokerInfo->setText(Q(FBrokerInfo));
    LblBrokerInfo->show();
  } catch (const std::exception& error) {
    LblBrokerInfo->setText(QString::fromUtf8(error.what()));
    LblBrokerInfo->show();
  }
  if (connection) {
    try {
      connection->Close();
    } catch (const std::exception&) {
      // The test's outcome is shown; a failing close of the test connection adds nothing.
    }
  }
}

std::shared_ptr<IConnectionFactory> ShowConnectionDialog(QWidget* owner, std::string& brokerURL) {
  TConnCfgForm dialog(owner);
  dialog.EditURL->setText(Q(brokerURL));
  if (dialog.exec() != QDialog::Accepted) return nullptr;
  // Made before brokerURL is written: if the factory rejects the URL, the exception reaches the
  // caller with its string unchanged. Both reads need the edits, which end with the dialog on
  // return.
  auto factory = dialog.CreateConnectionFactory();
  brokerURL = dialog.EditURL->text().toStdString();
  return factory;
}

}  // namespace korvan::chat
