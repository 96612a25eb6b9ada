// Connecting off the GUI thread: while a connect waits for a broker that never answers (or a
// failover loop tries brokers that refuse), the window's event loop turns, the window shows the
// attempt with a busy bar and offers Cancel; Cancel abandons the attempt at once, its late
// outcome never reaches the window, and the attempt's thread ends.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

#include "chat/ChatRoomsFrm.h"
#include "chat/ConnectAttempt.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

using korvan::test::Script;
using korvan::test::ScriptedBroker;

TEST(ChatConnecting, TheWindowTurnsWhileConnectingAndCancelAbandonsTheAttempt) {
  ScriptedBroker silent(Script().Hold());  // accepts TCP, never answers the CONNECT
  const std::string refused =
      "stomp://127.0.0.1:" + std::to_string(korvan::test::UnusedLoopbackPort());
  const struct {
    const char* Name;
    std::string URL;
  } cases[] = {
      // Ended by the connect time-out (1.5 s here), whatever Cancel does.
      {"a broker that never answers", silent.Url()},
      // Never ends by itself: only the Close of Cancel stops the loop.
      {"a failover loop over a refused port",
       "failover:(" + refused + ")?initialReconnectDelay=50&maxReconnectDelay=50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(PumpUntil([] { return !ConnectAttemptsRunning(); }, 10s));
    const auto log = std::make_shared<TDialogLog>();
    log->ConnectTimeout = 1500;
    TChatRoomsForm form(AnsweringDialogs(log, c.URL, Unique(QStringLiteral("Alice"))));
    form.show();
    ASSERT_TRUE(form.IsConnecting());

    // A timer of the event loop fires again and again while the attempt runs.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 10 || !form.IsConnecting(); }, 5s));
    EXPECT_GE(ticks, 10);
    ASSERT_TRUE(form.IsConnecting());
    EXPECT_EQ(form.StatusText->text().toStdString(),
              "Connecting to " + form.GetBrokerURLText() + " ...");
    EXPECT_FALSE(form.ConnectProgress->isHidden());
    EXPECT_FALSE(form.ButtonCancelConnect->isHidden());
    EXPECT_TRUE(form.ButtonCancelConnect->isEnabled());
    EXPECT_TRUE(form.ButtonReconnect->isHidden());
    EXPECT_TRUE(form.ButtonConnect->isHidden());
    EXPECT_FALSE(form.ButtonJoin->isEnabled());
    EXPECT_FALSE(form.ButtonSend->isEnabled());

    form.ButtonCancelConnect->click();
    EXPECT_FALSE(form.IsConnecting());
    EXPECT_FALSE(form.IsConnected());
    EXPECT_EQ(form.StatusText->text(), QStringLiteral("Not connected"));
    EXPECT_TRUE(form.ConnectProgress->isHidden());
    EXPECT_TRUE(form.ButtonCancelConnect->isHidden());
    EXPECT_FALSE(form.ButtonReconnect->isHidden());
    EXPECT_FALSE(form.ButtonConnect->isHidden());
    EXPECT_EQ(Notices(form), QStringList{QStringLiteral("<< Connecting was cancelled >>")});

    // The abandoned attempt ends (within the time-out, or at once for the failover loop), and
    // what it ended with is never shown.
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([] { return !ConnectAttemptsRunning(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
    PumpFor(100ms);
    EXPECT_EQ(log->Errors, QStringList());
    EXPECT_EQ(Notices(form), QStringList{QStringLiteral("<< Connecting was cancelled >>")});
    EXPECT_EQ(log->Prompts, QStringList());
    EXPECT_FALSE(form.IsConnected());
  }
  EXPECT_EQ(silent.Errors(), "");
}

// Cancel during Reconnect keeps the lost state as it was: the rooms listed, the loss shown.
TEST(ChatConnecting, CancelledReconnectKeepsTheRoomsAndTheLoss) {
  ScriptedBroker broker;
  broker.SetScript(0, Script()
                          .ExpectFrame("CONNECT")
                          .Connected("1.2", "0,0")
                          .ExpectFrame("SUBSCRIBE")
                          .ExpectFrame("SEND")
                          .Close());
  broker.SetScript(1, Script().Hold());
  const auto log = std::make_shared<TDialogLog>();
  log->ConnectTimeout = 1500;
  const QString nickname = Unique(QStringLiteral("Alice"));
  TChatRoomsForm form(AnsweringDialogs(log, broker.Url(), nickname));
  ASSERT_TRUE(WaitForConnect(form));
  ASSERT_TRUE(PumpUntil([&] { return !form.IsConnected(); }, 10s));
  const QString lost = form.StatusText->text();
  ASSERT_TRUE(lost.startsWith(QStringLiteral("Connection lost: "))) << lost.toStdString();

  form.ButtonReconnect->click();
  ASSERT_TRUE(form.IsConnecting());
  EXPECT_EQ(ListedRooms(form), QStringList{QStringLiteral("ExampleTopic")});
  ASSERT_TRUE(broker.WaitForConnections(2));
  form.ButtonCancelConnect->click();
  EXPECT_FALSE(form.IsConnecting());
  EXPECT_EQ(form.StatusText->text(), lost);
  EXPECT_EQ(ListedRooms(form), QStringList{QStringLiteral("ExampleTopic")});
  EXPECT_FALSE(form.ButtonReconnect->isHidden());
  ASSERT_TRUE(PumpUntil([] { return !ConnectAttemptsRunning(); }, 10s));
  EXPECT_EQ(log->Errors, QStringList());
  EXPECT_EQ(broker.Errors(), "");
}

}  // namespace
}  // namespace korvan::chat::test
