// The connection dialog: its defaults, the factory it makes, the connection test against the
// real ActiveMQ and a closed loopback port, and the modal ShowConnectionDialog.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chat/ChatTrace.h"
#include "chat/ConnCfgFrm.h"
#include "korvan/context/KRConnectionFactory.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

// Runs the dialog's connection test and waits until its outcome is shown.
void RunTest(TConnCfgForm& form) {
  // The handler only starts the test and returns; the outcome arrives while PumpUntil turns the
  // event loop. A time-out is recorded with EXPECT, so the caller still goes on to its label
  // checks and their messages show what the dialog displayed.
  form.btnTestConnectionClick();
  EXPECT_TRUE(PumpUntil([&] { return !form.IsTesting(); }, 30s));
}

// The text of what the library raises when a factory for Url connects.
std::string ConnectError(const std::string& url) {
  // The expected text comes from the library itself, so the tests need no copy of its wording. All
  // three steps sit in the try block because a bad URL and a refused connection may raise at
  // different ones.
  try {
    TKRConnectionFactory factory;
    factory.SetBrokerURL(url);
    factory.CreateConnection()->Start();
  } catch (const std::exception& error) {
    return error.what();
  }
  // A marker that callers can tell from a real error text when the connect succeeded against
  // expectation.
  return "<no exception>";
}

TEST(ConnCfgForm, StartsWithTheLocalBrokerAndTheDefaultCredentialsAndAMaskedPassword) {
  // The default credentials are shared by the whole process. They are changed just around the
  // constructor and put back at once, so other tests keep theirs, and the checks below pass only
  // if the dialog filled its edits while it was constructed.
  const TKRCredentials saved = GetDefaultCredentials();
  SetDefaultCredentials({"dialog-user", "dialog-secret"});
  TConnCfgForm form;
  SetDefaultCredentials(saved);
  form.show();
  PumpFor(20ms);

  EXPECT_EQ(Text(form.EditURL), "stomp://127.0.0.1");
  EXPECT_EQ(Text(form.EditUser), "dialog-user");
  EXPECT_EQ(Text(form.EditPass), "dialog-secret");
  // isHidden looks at the label's own flag, so it would also hold for a label hidden while its
  // dialog is not on screen.
  EXPECT_TRUE(form.LblConnectedWith->isHidden());
  EXPECT_TRUE(form.LblBrokerInfo->isHidden());

  EXPECT_EQ(form.EditPass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.ActionShowPassword->text(), QStringLiteral("Show password"));
  // The action's text names what the next toggle will do, so it changes together with the echo
  // mode: "Hide password" while the password is readable. The second toggle must bring the mask
  // back.
  form.ActionShowPassword->toggle();
  EXPECT_EQ(form.EditPass->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(form.ActionShowPassword->text(), QStringLiteral("Hide password"));
  form.ActionShowPassword->toggle();
  EXPECT_EQ(form.EditPass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.EditUser->echoMode(), QLineEdit::Normal);
}

TEST(ConnCfgForm, FactoryTakesTheEditsAndGivesAPortlessUrlTheStompPort) {
  // The first URL has no port and must come out with 61613 and empty parameters. The second keeps
  // its own 61699, and its parameters are expected without the question mark.
  const struct {
    const char* URL;
    const char* Host;
    const char* Port;
    const char* Params;
  } cases[] = {
      {"stomp://127.0.0.1", "127.0.0.1", "61613", ""},
      {"stomp://127.0.0.2:61699?connect.heart-beat=0,0", "127.0.0.2", "61699",
       "connect.heart-beat=0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    TConnCfgForm form;
    form.EditURL->setText(QString::fromUtf8(c.URL));
    form.EditUser->setText(QStringLiteral("someone"));
    // The colon, the space and the non-ASCII letter must reach the factory unchanged, as UTF-8.
    form.EditPass->setText(QStringLiteral("pa:ss wörd"));
    // The cast reaches the getters of the concrete factory class; it gives nullptr for any other
    // type, so the assertion comes before the first use.
    const auto factory =
        std::dynamic_pointer_cast<TKRConnectionFactory>(form.CreateConnectionFactory());
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetUserName(), "someone");
    EXPECT_EQ(factory->GetPassword(), "pa:ss wörd");
    ASSERT_NE(factory->GetBrokerURL(), nullptr);
    EXPECT_EQ(factory->GetBrokerURL()->GetProtocol(), "stomp");
    EXPECT_EQ(factory->GetBrokerURL()->GetHost(), c.Host);
    EXPECT_EQ(factory->GetBrokerURL()->GetPort(), c.Port);
    EXPECT_EQ(factory->GetBrokerURL()->GetParams(), c.Params);
  }
}

TEST(ConnCfgForm, TestConnectionShowsTheErrorOrTheBrokersServerTextAndNothingOld) {
  TConnCfgForm form;
  form.show();
  const std::string closed =
      "stomp://127.0.0.1:" + std::to_string(korvan::test::UnusedLoopbackPort());

  // Run in this order: each test must hide what the one before showed.
  const struct {
    std::string URL;
    bool Connects;
  } steps[] = {
      {closed, false},
      {MainBrokerUrl(), true},
      {"http://127.0.0.1", false},
      {MainBrokerUrl(), true},
  };
  // The third step must hide the "Connected with" label the second one showed, and the fourth must
  // replace the third one's error with the server text.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.URL);
    form.EditURL->setText(QString::fromStdString(step.URL));
    form.EditUser->setText(QStringLiteral("user"));
    form.EditPass->setText(QStringLiteral("secret"));
    RunTest(form);
    // This one label carries both outcomes, the server text and the error; whether
    // LblConnectedWith is shown tells them apart.
    EXPECT_FALSE(form.LblBrokerInfo->isHidden());
    if (step.Connects) {
      EXPECT_FALSE(form.LblConnectedWith->isHidden());
      EXPECT_EQ(form.LblConnectedWith->text(), QStringLiteral("Connected with"));
      EXPECT_TRUE(form.LblBrokerInfo->text().startsWith(QStringLiteral("ActiveMQ/")))
          << form.LblBrokerInfo->text().toStdString();
      EXPECT_EQ(form.LblBrokerInfo->text().toStdString(), form.GetBrokerInfo());
    } else {
      EXPECT_TRUE(form.LblConnectedWith->isHidden());
      // ConnectError makes a connection attempt of its own with the same URL, so this compares the
      // texts of two separate failures.
      EXPECT_EQ(form.LblBrokerInfo->text().toStdString(), ConnectError(step.URL));
      EXPECT_NE(form.LblBrokerInfo->text().toStdString(), "<no exception>");
    }
  }
}

TEST(ConnCfgForm, TestsATlsBrokerVerifiedWithItsCA) {
  TConnCfgForm form;
  form.show();
  // KORVAN_SOURCE_DIR has to be a string literal, as it is joined with its neighbours at compile
  // time. The CA file must exist under the broker's build directory before this test runs.
  form.EditURL->setText(
      QString::fromStdString("stomp+ssl://127.0.0.1:62613?tls.ca_file=" KORVAN_SOURCE_DIR
                             "/build/broker/main/tls/ca.pem"));
  RunTest(form);
  EXPECT_FALSE(form.LblConnectedWith->isHidden()) << form.LblBrokerInfo->text().toStdString();
  EXPECT_TRUE(form.LblBrokerInfo->text().startsWith(QStringLiteral("ActiveMQ/")))
      << form.LblBrokerInfo->text().toStdString();
}

TEST(ConnCfgForm, TraceFileGetsTheFramesOfTheDialogsConnectionsButNoPassword) {
  // The process id keeps test processes running side by side from sharing one trace file.
  const std::string path = ::testing::TempDir() + "chat-trace-" +
                           std::to_string(QCoreApplication::applicationPid()) + ".log";
  std::remove(path.c_str());
  std::string error;
  ASSERT_TRUE(StartFrameTrace(path, error)) << error;
  TConnCfgForm form;
  form.EditURL->setText(QString::fromStdString(MainBrokerUrl()));
  form.EditPass->setText(QStringLiteral("pw-chat-0b9e"));
  RunTest(form);
  StopFrameTrace();
  RunTest(form);  // not traced any more
  // The untraced test must have connected too; otherwise the absence of its frames from the file
  // would prove nothing about StopFrameTrace.
  EXPECT_FALSE(form.LblConnectedWith->isHidden()) << form.LblBrokerInfo->text().toStdString();

  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  const std::string trace = content.str();
  std::remove(path.c_str());
  std::vector<std::string> commands;
  // Takes the file apart at each newline; text after the last newline would not be looked at.
  for (std::size_t start = 0, end; (end = trace.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = trace.substr(start, end - start);
    // Finds the space before the direction mark, whichever way the frame went. For "T >>> CONNECT
    // {x" the arrow is at 1 and " {" at 13, so 13 - 1 - 1 = 11 characters from position 2 give
    // ">>> CONNECT".
    const std::size_t arrow =
        line.find(" >>> ") != std::string::npos ? line.find(" >>> ") : line.find(" <<< ");
    ASSERT_NE(arrow, std::string::npos) << line;
    commands.push_back(line.substr(arrow + 1, line.find(" {") - arrow - 1));
  }
  // Exactly one connection's frames: a second CONNECT here would mean that tracing went on after
  // the stop.
  EXPECT_EQ(commands, (std::vector<std::string>{">>> CONNECT", "<<< CONNECTED", ">>> DISCONNECT"}));
  // The masked header shows that the passcode line was traced and not just left out; the next
  // check then looks for the password anywhere in the file.
  EXPECT_NE(trace.find("passcode:***"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("pw-chat-0b9e"), std::string::npos) << trace;
  EXPECT_FALSE(StartFrameTrace("/nonexistent-dir/trace.log", error));
  EXPECT_EQ(error,
            "Cannot open the trace file /nonexistent-dir/trace.log: No such file or directory");
}

TEST(ConnCfgForm, TestButtonRunsTheConnectionTest) {
  TConnCfgForm form;
  form.show();
  form.EditURL->setText(QString::fromStdString(MainBrokerUrl()));
  // Goes through the real button, unlike RunTest, and so also covers the link from its click to
  // the handler.
  QTest::mouseClick(form.btnTestConnection, Qt::LeftButton);
  EXPECT_TRUE(form.IsTesting());
  EXPECT_TRUE(PumpUntil([&] { return !form.IsTesting(); }, 30s));
  EXPECT_FALSE(form.LblConnectedWith->isHidden());
  EXPECT_TRUE(form.LblBrokerInfo->text().startsWith(QStringLiteral("ActiveMQ/")));
}

// A test against a broker that never answers: the dialog's event loop turns meanwhile, Cancel
// (and Esc) end the test and leave the dialog open, and a second Cancel closes it.
TEST(ConnCfgForm, CancelEndsARunningTestAndThenTheDialog) {
  korvan::test::ScriptedBroker silent(korvan::test::Script().Hold());
  const struct {
    const char* Name;
    std::function<void(TConnCfgForm&)> Cancel;
  } cases[] = {
      {"Cancel button", [](TConnCfgForm& d) { d.btnCancel->click(); }},
      {"Escape", [](TConnCfgForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TConnCfgForm form;
    form.show();
    form.EditURL->setText(QString::fromStdString(silent.Url()));
    int finished = 0;
    // Counts the outcomes reported, to show later that a cancelled test reports none.
    QObject::connect(&form, &TConnCfgForm::TestFinished, [&] { ++finished; });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    form.btnTestConnectionClick();
    // Ten ticks of the 10 ms timer, about 100 ms, show that the event loop kept turning. The wait
    // also stops when the test ends early, so the next assertion fails at once and not after 5 s.
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 10 || !form.IsTesting(); }, 5s));
    ASSERT_TRUE(form.IsTesting());
    EXPECT_FALSE(form.TestProgress->isHidden());
    // With the button disabled, a second test cannot be started by a click while one is running.
    EXPECT_FALSE(form.btnTestConnection->isEnabled());

    c.Cancel(form);
    EXPECT_FALSE(form.IsTesting());
    EXPECT_TRUE(form.isVisible());
    // QDialog::Rejected is 0 as well, so it is the visibility check above that tells an open
    // dialog from a rejected one.
    EXPECT_EQ(form.result(), 0);
    EXPECT_TRUE(form.TestProgress->isHidden());
    EXPECT_TRUE(form.btnTestConnection->isEnabled());
    EXPECT_TRUE(form.LblBrokerInfo->isHidden());
    EXPECT_TRUE(form.LblConnectedWith->isHidden());
    // Gives a late or queued outcome of the abandoned test the time to arrive before the count is
    // checked.
    PumpFor(50ms);
    EXPECT_EQ(finished, 0);  // an abandoned test reports nothing

    // The same action as before, but with no test running it now closes the dialog.
    c.Cancel(form);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected);
  }
}

// An error of many lines (a broker's stack trace) wraps and scrolls in its own area above the
// buttons; the dialog keeps its size, and the whole text stays there to be read.
TEST(ConnCfgForm, ALongErrorScrollsAboveTheButtons) {
  TConnCfgForm form;
  form.show();
  // Lets the layout settle, so that the size taken next is the one the dialog really keeps.
  PumpFor(20ms);
  const QSize size = form.size();
  EXPECT_GE(size.width(), 475);
  QString trace =
      QStringLiteral("java.lang.SecurityException: User name [user] or password is invalid.");
  for (int i = 0; i < 30; ++i) {
    trace += QStringLiteral(
                 "\n\tat org.apache.activemq.security.JaasAuthenticationBroker"
                 ".addConnection(JaasAuthenticationBroker.java:%1)")
                 .arg(i);
  }
  form.ShowError(trace);
  // Layout changes caused by the new text are applied by posted events, so the geometry is
  // measured after the loop has run.
  PumpFor(20ms);
  EXPECT_EQ(form.size(), size);
  EXPECT_EQ(form.LblBrokerInfo->text(), trace);
  EXPECT_FALSE(form.LblBrokerInfo->isHidden());
  // mapTo turns the area's position into dialog coordinates. A button's y() is relative to its
  // parent, so the comparison below relies on the buttons being direct children of the dialog.
  const QRect area(form.BrokerInfoArea->mapTo(&form, QPoint(0, 0)), form.BrokerInfoArea->size());
  for (const QWidget* button : {form.btnOk, form.btnCancel, form.btnTestConnection}) {
    EXPECT_LT(area.bottom(), button->y()) << button->objectName().toStdString();
  }
  EXPECT_TRUE(form.rect().contains(area));
  // A maximum above 0 means the text is taller than the area and can be scrolled.
  EXPECT_GT(form.BrokerInfoArea->verticalScrollBar()->maximum(), 0);
}

// Runs Act on the connection dialog once ShowConnectionDialog shows it modally. A dialog still
// open after 10 s is rejected, so a test that does not close it fails instead of hanging.
class TModalDriver {
 public:
  explicit TModalDriver(std::function<void(TConnCfgForm&)> act) : FAct(std::move(act)) {
    // Fires inside the modal loop of ShowConnectionDialog. Until a connection dialog is the active
    // modal widget the cast gives nullptr, and the next tick tries again.
    QObject::connect(&FPoll, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<TConnCfgForm*>(QApplication::activeModalWidget());
      if (!dialog) return;
      // Stopped before FAct runs, since FAct may turn the event loop and a further tick would then
      // act on the same dialog again.
      FPoll.stop();
      ++FRuns;
      FAct(*dialog);
    });
    // Accepts any modal QDialog, not just the connection dialog, so another dialog in the way
    // cannot block the test either.
    QObject::connect(&FGiveUp, &QTimer::timeout, [] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "the dialog was still open";
        dialog->reject();
      }
    });
    FGiveUp.setSingleShot(true);
    FPoll.start(10);
    FGiveUp.start(10000);
  }
  [[nodiscard]] int Runs() const { return FRuns; }

 private:
  std::function<void(TConnCfgForm&)> FAct;
  // Both timers are members and end with the driver, so neither can fire into a dialog of a later
  // case.
  QTimer FPoll;
  QTimer FGiveUp;
  int FRuns = 0;
};

TEST(ConnCfgForm, ShowConnectionDialogReturnsAFactoryOnlyOnOkAndThenTheUrlEdit) {
  const std::string start = "stomp://127.0.0.1:61613?connect.heart-beat=10000,5000";
  const struct {
    const char* Name;
    const char* NewURL;  // nullptr: the URL edit is left as shown
    std::function<void(TConnCfgForm&)> Close;
    bool Accepted;
  } cases[] = {
      {"Cancel", "stomp://127.0.0.9", [](TConnCfgForm& d) { d.btnCancel->click(); }, false},
      {"Escape", "stomp://127.0.0.9", [](TConnCfgForm& d) { QTest::keyClick(&d, Qt::Key_Escape); },
       false},
      {"OK, URL unchanged", nullptr, [](TConnCfgForm& d) { d.btnOk->click(); }, true},
      {"OK, URL edited", "stomp://127.0.0.9:61699", [](TConnCfgForm& d) { d.btnOk->click(); },
       true},
      {"Enter", "stomp://127.0.0.9:61699",
       [](TConnCfgForm& d) { QTest::keyClick(d.EditURL, Qt::Key_Return); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string shown;
    // Must exist before ShowConnectionDialog is called, because that call returns only once the
    // dialog has been closed.
    TModalDriver driver([&](TConnCfgForm& dialog) {
      shown = Text(dialog.EditURL);
      // The edits are changed in the cancelled cases too, so a URL that leaked out of a cancelled
      // dialog would show in the check below.
      if (c.NewURL) dialog.EditURL->setText(QString::fromUtf8(c.NewURL));
      dialog.EditUser->setText(QStringLiteral("dialog-user"));
      dialog.EditPass->setText(QStringLiteral("dialog-pass"));
      c.Close(dialog);
    });
    // Goes in as the URL to show and comes back as the edited one on OK; after Cancel or Escape it
    // must still be the start value.
    std::string url = start;
    std::string user;
    const auto factory =
        std::dynamic_pointer_cast<TKRConnectionFactory>(ShowConnectionDialog(nullptr, url, user));
    EXPECT_EQ(driver.Runs(), 1);
    EXPECT_EQ(shown, start);
    const std::string edited = c.NewURL ? c.NewURL : start;
    if (!c.Accepted) {
      EXPECT_EQ(factory, nullptr);
      EXPECT_EQ(url, start);
      continue;
    }
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(url, edited);
    EXPECT_EQ(factory->GetUserName(), "dialog-user");
    EXPECT_EQ(factory->GetPassword(), "dialog-pass");
    ASSERT_NE(factory->GetBrokerURL(), nullptr);
    EXPECT_EQ(factory->GetBrokerURL()->GetURI(), edited);
  }
}

}  // namespace
}  // namespace korvan::chat::test
