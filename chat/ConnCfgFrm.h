#pragma once
// The connection dialog the chat shows at start: broker URL, user and password, a connection
// test, and a connection factory made from the edits when the user confirms.
//
// Everything here runs on the GUI thread.

#include <QDialog>
#include <memory>
#include <string>

#include "korvan/session/KRMQInterfaces.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvan::chat {

class TConnCfgForm : public QDialog {
  Q_OBJECT

 public:
  /// The edits start with "stomp://127.0.0.1" and the library's default credentials.
  explicit TConnCfgForm(QWidget* owner = nullptr);

  /// A factory for the URL, user and password of the edits; the URL gets port 61613 when it
  /// names none. Raises what the factory raises for a URL it rejects.
  [[nodiscard]] std::shared_ptr<IConnectionFactory> CreateConnectionFactory() const;

  /// Connects with the edits' settings and shows the broker's "server" text, or the error.
  void btnTestConnectionClick();

  /// The "server" text of the last successful test.
  [[nodiscard]] const std::string& GetBrokerInfo() const noexcept { return FBrokerInfo; }

  QLabel* LabelURL;
  QLabel* LabelUser;
  QLabel* LabelPass;
  QLabel* LblConnectedWith;
  QLabel* LblBrokerInfo;
  QLineEdit* EditURL;
  QLineEdit* EditUser;
  QLineEdit* EditPass;
  QPushButton* btnOk;
  QPushButton* btnCancel;
  QPushButton* btnTestConnection;
  /// Shows or masks the password.
  QAction* ActionShowPassword;

 private:
  void SetPasswordShown(bool shown);

  std::string FBrokerInfo;
};

/// Shows the dialog modally with BrokerURL in its URL edit. OK: returns the dialog's factory
/// and sets BrokerURL to the URL edit's text. Otherwise returns nullptr and leaves BrokerURL.
[[nodiscard]] std::shared_ptr<IConnectionFactory> ShowConnectionDialog(QWidget* owner,
                                                                       std::string& brokerURL);

}  // namespace korvan::chat
