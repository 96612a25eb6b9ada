#pragma once
// The connection dialog the chat shows at start: broker URL, user and password, a connection
// test, and a connection factory made from the edits when the user confirms.
//
// The test connects on a worker thread (TConnectAttempt), so the dialog keeps repainting; a busy
// bar shows it, and Cancel (or Esc) ends the test instead of the dialog while one runs.
//
// Used on the GUI thread.

#include <QDialog>
#include <memory>
#include <string>

#include "korvan/session/KRMQInterfaces.h"

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace korvan::chat {

class TConnectAttempt;

class TConnCfgForm : public QDialog {
  Q_OBJECT

 public:
  /// The edits start with "stomp://127.0.0.1" and the library's default credentials.
  explicit TConnCfgForm(QWidget* owner = nullptr);
  /// Abandons a test still running.
  ~TConnCfgForm() override;

  /// A factory for the URL, user and password of the edits; the URL gets port 61613 when it
  /// names none. Raises what the factory raises for a URL it rejects.
  [[nodiscard]] std::shared_ptr<IConnectionFactory> CreateConnectionFactory() const;

  /// Starts the connection test with the edits' settings; TestFinished() follows with the
  /// broker's "server" text or the error shown. A URL the factory rejects is shown at once.
  void btnTestConnectionClick();
  /// Whether a connection test is running.
  [[nodiscard]] bool IsTesting() const noexcept { return FTest != nullptr; }
  /// Abandons a running test; its result is not shown.
  void CancelTest();

  /// The "server" text of the last successful test.
  [[nodiscard]] const std::string& GetBrokerInfo() const noexcept { return FBrokerInfo; }
  /// Shows Error as the outcome of an earlier attempt (the chat's failed connect).
  void ShowError(const QString& error);

  QLabel* LabelURL;
  QLabel* LabelUser;
  QLabel* LabelPass;
  QLabel* LblConnectedWith;
  QLabel* LblBrokerInfo;
  /// Holds LblBrokerInfo: a long error text (a broker's stack trace) wraps and scrolls here.
  QScrollArea* BrokerInfoArea;
  /// Busy while a test runs.
  QProgressBar* TestProgress;
  QLineEdit* EditURL;
  QLineEdit* EditUser;
  QLineEdit* EditPass;
  QPushButton* btnOk;
  QPushButton* btnCancel;
  QPushButton* btnTestConnection;
  /// Shows or masks the password.
  QAction* ActionShowPassword;

 signals:
  /// A test has ended and its outcome is shown.
  void TestFinished();

 public slots:
  void accept() override;
  /// While a test runs: ends the test; otherwise closes the dialog with Cancel.
  void reject() override;

 private:
  void SetPasswordShown(bool shown);
  void SetTesting(bool testing);
  void ShowInfo(const QString& text, bool connected);

  std::string FBrokerInfo;
  std::shared_ptr<TConnectAttempt> FTest;
};

/// Shows the dialog modally with BrokerURL in its URL edit and UserName in its user edit (the
/// default user when empty) and, when given, Error as the outcome of an earlier attempt. OK:
/// returns the dialog's factory and sets BrokerURL and UserName to the edits' texts. Otherwise
/// returns nullptr and leaves both.
[[nodiscard]] std::shared_ptr<IConnectionFactory> ShowConnectionDialog(QWidget* owner,
                                                                       std::string& brokerURL,
                                                                       std::string& userName,
                                                                       const QString& error = {});

}  // namespace korvan::chat
