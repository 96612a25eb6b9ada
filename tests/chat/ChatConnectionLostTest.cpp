// A chat window whose broker goes away: the lost state (notice, status, controls), Reconnect,
// the heart-beat timer, and how the reason of a lost connection is shown.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <string>

#include "chat/ChatRoomsFrm.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/OwnBroker.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

using korvan::test::OwnBroker;
using korvan::test::Script;
using korvan::test::ScriptedBroker;

const QString ExampleTopic = QStringLiteral("ExampleTopic");
// The heart-beats the chat program asks for (its default URL).
constexpr char ChatHeartbeats[] = "connect.heart-beat=10000,5000";

TEST(ChatConnectionLost, StoppedBrokerIsNoticedAndReconnectRejoinsEveryRoomInOrder) {
  OwnBroker broker("lost", 61615);
  ASSERT_TRUE(broker.Start());
  const TChat alice = OpenChat(Unique(QStringLiteral("Alice")), broker.Url(ChatHeartbeats));
  ASSERT_TRUE(alice->IsConnected());
  const QString first = Unique(QStringLiteral("First"));
  const QString second = Unique(QStringLiteral("Second"));
  Join(alice, first);
  Join(alice, second);
  const QStringList rooms{ExampleTopic, first, second};
  for (const QString& room : rooms) {
    ASSERT_TRUE(WaitForLine(*alice.Form, EnteredLine(room, alice.Nickname)));
  }

  ASSERT_TRUE(broker.Stop());
  // The next send notices, or else the heart-beat check of the 5 s timer.
  Say(alice, second, QStringLiteral("anybody there?"));
  ASSERT_TRUE(PumpUntil([&] { return !alice->IsConnected(); }, 30s));
  ExpectLost(alice, rooms);
  const QString lost = alice->StatusText->text();
  EXPECT_EQ(alice.Log->Errors, QStringList());

  // A reconnect that fails shows its error and stays lost with every room listed.
  alice->ButtonReconnect->click();
  ASSERT_TRUE(WaitForConnect(*alice.Form));
  EXPECT_EQ(alice.Log->Errors.size(), 1);
  ExpectLost(alice, rooms);
  EXPECT_EQ(alice->StatusText->text(), lost);

  ASSERT_TRUE(broker.Start());
  const qsizetype before = MemoLines(*alice.Form).size();
  alice->ButtonReconnect->click();
  ASSERT_TRUE(WaitForConnect(*alice.Form));
  EXPECT_EQ(alice.Log->Errors.size(), 1);
  ASSERT_TRUE(alice->IsConnected());
  EXPECT_EQ(ListedRooms(*alice.Form), rooms);
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 3));
  EXPECT_TRUE(alice->ButtonReconnect->isHidden());
  EXPECT_TRUE(alice->ButtonSend->isEnabled());
  EXPECT_TRUE(alice->TimerHeartbeat->isActive());

  // The rejoined rooms announce Alice again, in the order they are listed.
  const auto enteredAgain = [&] {
    QStringList entered;
    const QStringList lines = MemoLines(*alice.Form);
    for (qsizetype i = before; i < lines.size(); ++i) {
      if (lines[i].endsWith(QStringLiteral(" entered the chat"))) entered.append(lines[i]);
    }
    return entered;
  };
  ASSERT_TRUE(PumpUntil([&] { return enteredAgain().size() >= rooms.size(); }));
  QStringList expected;
  for (const QString& room : rooms) expected.append(EnteredLine(room, alice.Nickname));
  EXPECT_EQ(enteredAgain(), expected);

  // And the rooms work again.
  Say(alice, first, QStringLiteral("back again"));
  EXPECT_TRUE(
      WaitForLine(*alice.Form, ChatLine(first, alice.Nickname, QStringLiteral("back again"))));
}

// The connection tells the window of its loss by itself; when a send noticed it first, the
// window shows it once all the same. Alice's window only has the connection's word, Bob's sends
// once the library knows the link is gone but before its word reached the window.
TEST(ChatConnectionLost, ALossIsShownOnceWhetherTheConnectionOrASendTellsFirst) {
  OwnBroker broker("lost", 61615);
  ASSERT_TRUE(broker.Start());
  // Bob's window first: once it has Alice's arrival, nothing more is on its way to either.
  const TChat bob = OpenChat(Unique(QStringLiteral("Bob")), broker.Url(ChatHeartbeats));
  ASSERT_TRUE(bob->IsConnected());
  ASSERT_TRUE(WaitForLine(*bob.Form, EnteredLine(ExampleTopic, bob.Nickname)));
  const TChat alice = OpenChat(Unique(QStringLiteral("Alice")), broker.Url(ChatHeartbeats));
  ASSERT_TRUE(alice->IsConnected());
  ASSERT_TRUE(WaitForLine(*alice.Form, EnteredLine(ExampleTopic, alice.Nickname)));
  ASSERT_TRUE(WaitForLine(*bob.Form, EnteredLine(ExampleTopic, alice.Nickname)));
  // Neither heart-beat check may be the one that notices.
  alice->TimerHeartbeat->stop();
  bob->TimerHeartbeat->stop();

  ASSERT_TRUE(broker.Stop());
  ASSERT_TRUE(WaitForLinkDown(*bob.Form));
  Say(bob, ExampleTopic, QStringLiteral("anybody there?"));
  EXPECT_FALSE(bob->IsConnected());
  ASSERT_TRUE(PumpUntil([&] { return !alice->IsConnected(); }, 30s));
  // Whatever else was on its way has arrived by now.
  PumpFor(500ms);
  for (const TChat* chat : {&alice, &bob}) {
    SCOPED_TRACE(chat->Nickname.toStdString());
    ExpectLost(*chat, QStringList{ExampleTopic});
    EXPECT_EQ(chat->Log->Errors, QStringList());
  }
}

TEST(ChatConnectionLost, BrokerWithoutHeartbeatsStopsTheTimerAtItsFirstTickAndStaysConnected) {
  const TChat alice =
      OpenChat(Unique(QStringLiteral("Alice")), MainBrokerUrl("connect.heart-beat=0,0"));
  ASSERT_TRUE(alice->IsConnected());
  EXPECT_TRUE(alice->TimerHeartbeat->isActive());
  EXPECT_EQ(alice->TimerHeartbeat->interval(), 5000);

  const QString notice =
      QStringLiteral("<< The broker sends no heart-beats, so a lost connection is not detected >>");
  ASSERT_TRUE(WaitForLine(*alice.Form, notice, 7s));
  EXPECT_FALSE(alice->TimerHeartbeat->isActive());
  EXPECT_EQ(CountLine(*alice.Form, notice), 1);
  EXPECT_TRUE(alice->IsConnected());
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 1));
  EXPECT_TRUE(alice->ButtonReconnect->isHidden());
  EXPECT_EQ(alice.Log->Errors, QStringList());

  // Still in the room.
  ASSERT_TRUE(Fence(alice, ExampleTopic));
}

// Whether a lost connection can be noticed: a stomp URL typed without heart-beats gets the
// chat's, so the check goes on; a URL that asks for none says so itself, a failover URL's
// members (left as typed) too, and the broker is not blamed for it.
TEST(ChatConnectionLost, TheHeartbeatCheckTellsWhoseChoiceNoHeartbeatsWere) {
  const QString brokers =
      QStringLiteral("<< The broker sends no heart-beats, so a lost connection is not detected >>");
  const QString url = QStringLiteral(
      "<< The broker URL asks for no heart-beats (connect.heart-beat), so a lost connection is "
      "not detected >>");
  const struct {
    const char* Name;
    std::string URL;
    QStringList Notices;
  } cases[] = {
      {"typed without heart-beats", MainBrokerUrl(), {}},
      {"asks for none", MainBrokerUrl("connect.heart-beat=0,0"), {brokers}},
      {"failover without heart-beats", "failover:(" + MainBrokerUrl() + ")", {url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TChat alice = OpenChat(Unique(QStringLiteral("Alice")), c.URL);
    ASSERT_TRUE(alice->IsConnected()) << alice.Log->Errors.join(u'\n').toStdString();
    alice->TimerHeartbeatTimer();  // the 5 s tick, without waiting for it
    EXPECT_EQ(Notices(*alice.Form), c.Notices);
    EXPECT_EQ(alice->TimerHeartbeat->isActive(), c.Notices.isEmpty());
    EXPECT_TRUE(alice->IsConnected());
  }
}

// A room the library refuses to send to (a name with destination parameters) is subscribed
// before its arrival notice fails: the join is taken back, so the lost state keeps only the
// rooms that work and Reconnect does not meet the same error again.
TEST(ChatConnectionLost, ARoomThatCannotBeJoinedIsNotKeptForReconnect) {
  const TChat alice = OpenChat(Unique(QStringLiteral("Alice")));
  ASSERT_TRUE(alice->IsConnected());
  const QString bad = Unique(QStringLiteral("news")) + QStringLiteral("?a=1");
  Join(alice, bad);
  ExpectLost(alice, QStringList{ExampleTopic});
  EXPECT_EQ(
      alice->StatusText->text(),
      QStringLiteral("Connection lost: Destination must not contain parameters. Click Reconnect."));
  EXPECT_EQ(alice->EditRoom->text(), bad);

  alice->ButtonReconnect->click();
  ASSERT_TRUE(WaitForConnect(*alice.Form));
  EXPECT_EQ(alice.Log->Errors, QStringList());
  ASSERT_TRUE(alice->IsConnected());
  EXPECT_EQ(ListedRooms(*alice.Form), QStringList{ExampleTopic});
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 1));
  ASSERT_TRUE(Fence(alice, ExampleTopic));
}

// A scripted broker that ends the session with an ERROR when the window joins a second room
// (subscriptions with receipts, so the join itself meets the error).
TEST(ChatConnectionLost, TheReasonIsShownOnOneLineWithOneFullStop) {
  const struct {
    const char* Message;
    const char* Body;
    const char* Shown;
  } cases[] = {
      {"Read timed out.", "", "Connection lost: Read timed out. Click Reconnect."},
      {"Broker going down", "first line\r\nsecond line\nthird\rfourth\n\n",
       "Connection lost: Broker going down first line second line third fourth. Click Reconnect."},
      {"Ends with a full stop.", " \r\n",
       "Connection lost: Ends with a full stop. Click Reconnect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    ScriptedBroker broker(Script()
                              .ExpectFrame("CONNECT")
                              .Connected("1.2", "0,0")
                              .ExpectFrame("SUBSCRIBE")
                              .Receipt()
                              .ExpectFrame("SEND")
                              .ExpectFrame("SUBSCRIBE")
                              .SendFrame("ERROR", {{"message", c.Message}}, c.Body)
                              .Hold());
    const TChat alice =
        OpenChat(Unique(QStringLiteral("Alice")), broker.Url() + "?subscribe.receipt=true");
    ASSERT_TRUE(alice->IsConnected());
    const QString room = Unique(QStringLiteral("Room"));
    Join(alice, room);
    ExpectLost(alice, QStringList{ExampleTopic});
    EXPECT_EQ(alice->StatusText->text().toStdString(), c.Shown);
    EXPECT_EQ(MemoLines(*alice.Form).back().toStdString(), std::string("<< ") + c.Shown + " >>");
    EXPECT_EQ(alice.Log->Errors, QStringList());
    EXPECT_EQ(broker.Errors(), "");
  }
}

// A broker that promised heart-beats (every second) and sends nothing is lost: found by the
// connection itself once it has been silent for twice its interval and a second, or before that
// by the window's heart-beat check once it has been silent for twice its interval (the test runs
// the check at every turn of the event loop instead of every 5 s).
TEST(ChatConnectionLost, SilentBrokerIsLost) {
  const struct {
    const char* Finder;
    bool CheckAtEveryTurn;
    const char* StatusStart;
    const char* StatusEnd;
  } cases[] = {
      {"the connection", false,
       "Connection lost: The connection to the broker was lost: Heartbeat too late: the broker "
       "sent nothing for ",
       " ms (its heart-beat interval is 1000 ms). Click Reconnect."},
      {"the heart-beat check", true, "Connection lost: Heartbeat too late. Click Reconnect.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Finder);
    ScriptedBroker broker(Script()
                              .ExpectFrame("CONNECT")
                              .Connected("1.2", "1000,0")
                              .ExpectFrame("SUBSCRIBE")
                              .ExpectFrame("SEND")
                              .Hold());
    const TChat alice =
        OpenChat(Unique(QStringLiteral("Alice")), broker.Url() + "?connect.heart-beat=0,1000");
    ASSERT_TRUE(alice->IsConnected());
    ASSERT_TRUE(PumpUntil(
        [&] {
          if (c.CheckAtEveryTurn && alice->IsConnected()) alice->TimerHeartbeatTimer();
          return !alice->IsConnected();
        },
        7s));
    // Whatever else was on its way has arrived by now.
    PumpFor(300ms);
    ExpectLost(alice, QStringList{ExampleTopic});
    const std::string status = alice->StatusText->text().toStdString();
    EXPECT_TRUE(status.starts_with(c.StatusStart)) << status;
    EXPECT_TRUE(status.ends_with(c.StatusEnd)) << status;
    EXPECT_EQ(broker.Errors(), "");
  }
}

}  // namespace
}  // namespace korvan::chat::test
