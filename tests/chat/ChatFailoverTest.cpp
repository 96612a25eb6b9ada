// A chat window on a failover URL whose broker goes away: "Reconnecting ..." while the library
// looks for it, with nothing sent, joined or left meanwhile; the rooms working again, joined
// once, when it is back; the heart-beat check before and after; and the lost state with
// Reconnect once the library gives up.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <initializer_list>
#include <string>
#include <vector>

#include "chat/ChatRoomsFrm.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/OwnBroker.h"
#include "tests/support/RawFrame.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

using korvan::test::OwnBroker;
using korvan::test::RawFrame;
using korvan::test::Script;
using korvan::test::ScriptedBroker;

const QString ExampleTopic = QStringLiteral("ExampleTopic");
const QString Reconnecting = QStringLiteral("Reconnecting ...");
// The heart-beats the chat program asks for (its default URL).
constexpr char ChatHeartbeats[] = "connect.heart-beat=10000,5000";
// Quick reconnect attempts, so the window resumes soon after its broker is back.
constexpr char QuickReconnect[] = "initialReconnectDelay=10&maxReconnectDelay=200";

// Member, a failover URL of that one broker with the quick attempts and Options.
std::string FailoverUrl(const std::string& member, const std::string& options = {}) {
  return "failover:(" + member + ")?" + QuickReconnect + (options.empty() ? "" : "&" + options);
}

// The controls that talk to the broker.
std::vector<const QWidget*> Talking(const TChat& chat) {
  return {chat->ButtonJoin, chat->ButtonSend, chat->ButtonLeave};
}

// Reconnecting: still connected, the status says so, the controls that would talk to the broker
// wait while the edits stay usable, nothing to reconnect by hand, every room still listed.
void ExpectReconnecting(const TChat& chat, const QStringList& rooms) {
  EXPECT_TRUE(chat->IsConnected());
  EXPECT_TRUE(chat->IsReconnecting());
  EXPECT_EQ(chat->StatusText->text(), Reconnecting);
  for (const QWidget* control : Talking(chat)) {
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  }
  EXPECT_TRUE(chat->EditRoom->isEnabled());
  EXPECT_TRUE(chat->EditMessage->isEnabled());
  EXPECT_TRUE(chat->ButtonReconnect->isHidden());
  EXPECT_EQ(ListedRooms(*chat.Form), rooms);
}

// Connected as before the broker went away.
void ExpectOnline(const TChat& chat, const QStringList& rooms) {
  EXPECT_TRUE(chat->IsConnected());
  EXPECT_FALSE(chat->IsReconnecting());
  EXPECT_EQ(chat->StatusText->text(), ConnectedStatus(chat.Nickname, rooms.size()));
  for (const QWidget* control : Talking(chat)) {
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  }
  EXPECT_TRUE(chat->ButtonReconnect->isHidden());
  EXPECT_TRUE(chat->TimerHeartbeat->isActive());
  EXPECT_EQ(ListedRooms(*chat.Form), rooms);
}

TEST(ChatFailover, TheWindowWaitsWhileItsBrokerIsAwayAndGoesOnInTheSameRoomsWhenItIsBack) {
  OwnBroker broker("lost", 61615);
  ASSERT_TRUE(broker.Start());
  const TChat alice =
      OpenChat(Unique(QStringLiteral("Alice")), FailoverUrl(broker.Url(ChatHeartbeats)));
  ASSERT_TRUE(alice->IsConnected()) << alice.Log->Errors.join(u'\n').toStdString();
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));
  const QStringList rooms{ExampleTopic, room};
  ExpectOnline(alice, rooms);
  const QStringList notices = Notices(*alice.Form);
  // Carol's window is closed while reconnecting.
  TChat carol = OpenChat(Unique(QStringLiteral("Carol")), FailoverUrl(broker.Url(ChatHeartbeats)));
  ASSERT_TRUE(carol->IsConnected()) << carol.Log->Errors.join(u'\n').toStdString();
  // Nothing is on its way to Alice's window any more: her connection's thread is free to find
  // the loss.
  ASSERT_TRUE(WaitForLine(*alice.Form, EnteredLine(ExampleTopic, carol.Nickname)));

  ASSERT_TRUE(broker.Stop());
  // The library knows of the loss, the window has not heard of it yet: Enter in the message edit
  // and the heart-beat check return at once without talking to anybody or calling the
  // connection lost, and the window reconnects from now on. The typed line waits in its edit.
  ASSERT_TRUE(WaitForLinkDown(*alice.Form));
  const QString pending = Unique(QStringLiteral("typed while away"));
  WithWatchdog("Enter and the heart-beat check on a link that went down", 10s, [&] {
    alice->EditMessage->setText(pending);
    QTest::keyClick(alice->EditMessage, Qt::Key_Return);
    alice->TimerHeartbeatTimer();
  });
  ExpectReconnecting(alice, rooms);
  EXPECT_EQ(alice->EditMessage->text(), pending);
  EXPECT_TRUE(alice->TimerHeartbeat->isActive());

  // The library's word changes nothing; Enter in either edit and the check stay quiet.
  PumpFor(300ms);
  const QString other = Unique(QStringLiteral("Other"));
  WithWatchdog("Enter and the heart-beat check while reconnecting", 10s, [&] {
    QTest::keyClick(alice->EditMessage, Qt::Key_Return);
    alice->EditRoom->setText(other);
    QTest::keyClick(alice->EditRoom, Qt::Key_Return);
    alice->TimerHeartbeatTimer();
  });
  EXPECT_EQ(alice->EditMessage->text(), pending);
  EXPECT_EQ(alice->EditRoom->text(), other);
  alice->EditRoom->clear();
  PumpFor(300ms);
  ExpectReconnecting(alice, rooms);
  // The interruption is the status bar's alone.
  EXPECT_EQ(Notices(*alice.Form), notices);

  // Closing a window does not wait for the broker to say goodbye in its rooms.
  ASSERT_TRUE(PumpUntil([&] { return carol->IsReconnecting(); }, 10s));
  const auto took = WithWatchdog("closing while reconnecting", 60s, [&] { carol.Form.reset(); });
  EXPECT_LT(took, 5s);

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(PumpUntil([&] { return !alice->IsReconnecting(); }, 30s));
  ExpectOnline(alice, rooms);
  EXPECT_EQ(Notices(*alice.Form), notices);
  alice->TimerHeartbeatTimer();
  EXPECT_TRUE(alice->IsConnected());

  // Bob, on a plain URL, meets Alice in the room: the line she typed meanwhile reaches him and
  // her own window once, and his reaches her once. A second subscription of Alice's would show
  // each line twice, a second join would announce her twice.
  const TChat bob = OpenChat(Unique(QStringLiteral("Bob")), broker.Url(ChatHeartbeats));
  ASSERT_TRUE(JoinAndWait(bob, room));
  Say(alice, room, pending);
  const QString fromAlice = ChatLine(room, alice.Nickname, pending);
  EXPECT_TRUE(WaitForLine(*bob.Form, fromAlice));
  ASSERT_TRUE(WaitForLine(*alice.Form, fromAlice));
  const QString fromBob = ChatLine(room, bob.Nickname, QStringLiteral("welcome back"));
  Say(bob, room, QStringLiteral("welcome back"));
  ASSERT_TRUE(WaitForLine(*alice.Form, fromBob));
  // Every copy of a line came on Alice's one connection before the fence she sends after it.
  ASSERT_TRUE(Fence(alice, room));
  ASSERT_TRUE(Fence(alice, ExampleTopic));
  for (const QString& line :
       {fromAlice, fromBob, EnteredLine(room, alice.Nickname), EnteredLine(room, bob.Nickname),
        EnteredLine(ExampleTopic, alice.Nickname)}) {
    EXPECT_EQ(CountLine(*alice.Form, line), 1) << line.toStdString();
  }
  EXPECT_EQ(Notices(*alice.Form), notices);
  EXPECT_EQ(alice.Log->Errors, QStringList());
}

TEST(ChatFailover, ALossTheLibraryGivesUpOnIsTheLostStateOnceAndReconnectWorks) {
  OwnBroker broker("lost", 61615);
  ASSERT_TRUE(broker.Start());
  const TChat alice = OpenChat(Unique(QStringLiteral("Alice")),
                               FailoverUrl(broker.Url(ChatHeartbeats), "maxReconnectAttempts=1"));
  ASSERT_TRUE(alice->IsConnected()) << alice.Log->Errors.join(u'\n').toStdString();
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));
  const QStringList rooms{ExampleTopic, room};

  ASSERT_TRUE(broker.Stop());
  ASSERT_TRUE(PumpUntil([&] { return !alice->IsConnected(); }, 30s));
  // Nothing more comes: neither the connection nor the timer shows it a second time.
  alice->TimerHeartbeatTimer();
  PumpFor(500ms);
  ExpectLost(alice, rooms);
  const QString lost = alice->StatusText->text();
  EXPECT_EQ(alice.Log->Errors, QStringList());

  // Reconnect tries the failover URL again: in vain while the broker is away, then in earnest.
  alice->ButtonReconnect->click();
  ASSERT_TRUE(WaitForConnect(*alice.Form));
  EXPECT_EQ(alice.Log->Errors.size(), 1);
  ExpectLost(alice, rooms);
  EXPECT_EQ(alice->StatusText->text(), lost);

  ASSERT_TRUE(broker.Start());
  alice->ButtonReconnect->click();
  ASSERT_TRUE(WaitForConnect(*alice.Form));
  EXPECT_EQ(alice.Log->Errors.size(), 1);
  ASSERT_TRUE(alice->IsConnected()) << alice.Log->Errors.join(u'\n').toStdString();
  ExpectOnline(alice, rooms);
  for (const QString& joined : rooms) ASSERT_TRUE(Fence(alice, joined)) << joined.toStdString();
}

// A scripted broker drops the first connection once the window has joined; the reconnect finds
// the second. The window resumes without joining anything again (no SEND on the second
// connection: a join would announce itself), and its heart-beat check goes on with the new link:
// the heart-beat it sends arrives there. The intervals are long, so the library's own
// heart-beats stay out of it.
TEST(ChatFailover, AfterResumingTheHeartbeatCheckGoesOnAndNoRoomIsJoinedAgain) {
  ScriptedBroker broker;
  broker.SetScript(0, Script()
                          .ExpectFrame("CONNECT")
                          .Connected("1.2", "60000,60000")
                          .ExpectFrame("SUBSCRIBE")
                          .ExpectFrame("SEND")
                          .Close());
  broker.SetScript(1, Script()
                          .ExpectFrame("CONNECT")
                          .Connected("1.2", "60000,60000")
                          .ExpectFrame("SUBSCRIBE")
                          .Hold());
  const TChat alice = OpenChat(Unique(QStringLiteral("Alice")),
                               FailoverUrl(broker.Url() + "?connect.heart-beat=60000,60000"));
  ASSERT_TRUE(alice->IsConnected()) << alice.Log->Errors.join(u'\n').toStdString();
  // The window's thread takes the library's word of the interruption before the reconnect goes
  // on.
  ASSERT_TRUE(PumpUntil([&] { return broker.Frames(1).size() >= 2; }, 10s));
  ASSERT_TRUE(PumpUntil(
      [&] {
        alice->TimerHeartbeatTimer();
        return broker.HeartbeatCount(1) > 0;
      },
      10s));
  ExpectOnline(alice, QStringList{ExampleTopic});
  EXPECT_EQ(Notices(*alice.Form), QStringList());

  QStringList commands;
  for (const std::string& frame : broker.Frames(1)) {
    commands.append(QString::fromStdString(RawFrame::Parse(frame).Command()));
  }
  EXPECT_EQ(commands.mid(0, 2),
            (QStringList{QStringLiteral("CONNECT"), QStringLiteral("SUBSCRIBE")}));
  EXPECT_EQ(commands.count(QStringLiteral("SEND")), 0) << commands.join(u' ').toStdString();
  EXPECT_EQ(broker.Errors(), "");
  EXPECT_EQ(alice.Log->Errors, QStringList());
}

}  // namespace
}  // namespace korvan::chat::test
