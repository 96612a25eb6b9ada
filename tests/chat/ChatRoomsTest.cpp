// Chat windows against the real ActiveMQ on loopback: joining, sending, leaving and closing as a
// user does it, with received lines reaching the memo through the Qt event loop.
//
// Every window also joins "ExampleTopic", which the chat windows of other test processes share:
// the tests assert on lines there only when they must be present, never on their absence.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/ChatRoomsFrm.h"
#include "tests/chat/ChatTestSupport.h"

namespace korvan::chat::test {
namespace {

const QString ExampleTopic = QStringLiteral("ExampleTopic");

// Opens a window and checks that its start-up connected it and joined ExampleTopic (its own
// arrival notice is back, so its subscription is in place).
TChat OpenConnected(const QString& prefix) {
  TChat chat = OpenChat(Unique(prefix));
  EXPECT_TRUE(chat->IsConnected());
  EXPECT_FALSE(chat->Terminated());
  EXPECT_EQ(chat.Log->Errors, QStringList());
  EXPECT_EQ(ListedRooms(*chat.Form), QStringList{ExampleTopic});
  EXPECT_TRUE(WaitForLine(*chat.Form, EnteredLine(ExampleTopic, chat.Nickname)));
  return chat;
}

TEST(ChatRooms, TwoWindowsSeeEachOthersNoticesAndLinesThroughTheBroker) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const TChat bob = OpenConnected(QStringLiteral("Bob"));
  const QString first = Unique(QStringLiteral("First"));
  const QString second = Unique(QStringLiteral("Second"));

  // Alice is in the first room before Bob and Bob in the second before Alice: each sees the
  // other's arrival in one of them.
  ASSERT_TRUE(JoinAndWait(alice, first, /*byEnter=*/true));
  ASSERT_TRUE(JoinAndWait(bob, first));
  ASSERT_TRUE(JoinAndWait(bob, second, /*byEnter=*/true));
  ASSERT_TRUE(JoinAndWait(alice, second));
  EXPECT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, first, second}));
  EXPECT_EQ(ListedRooms(*bob.Form), (QStringList{ExampleTopic, first, second}));
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 3));
  EXPECT_EQ(bob->StatusText->text(), ConnectedStatus(bob.Nickname, 3));
  EXPECT_TRUE(alice->EditRoom->text().isEmpty());

  EXPECT_TRUE(WaitForLine(*alice.Form, EnteredLine(ExampleTopic, bob.Nickname)));
  EXPECT_TRUE(WaitForLine(*alice.Form, EnteredLine(first, bob.Nickname)));
  EXPECT_TRUE(WaitForLine(*bob.Form, EnteredLine(second, alice.Nickname)));

  const struct {
    const TChat& From;
    QString Room;
    QString Text;
  } lines[] = {
      {alice, first, QStringLiteral("Hello from Alice")},
      {bob, second, QStringLiteral("Hi Alice, ça va?")},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.Text.toStdString());
    const QString shown = ChatLine(line.Room, line.From.Nickname, line.Text);
    Say(line.From, line.Room, line.Text);
    // Sent, not shown: the own line only comes back from the broker.
    EXPECT_TRUE(line.From->EditMessage->text().isEmpty());
    EXPECT_EQ(CountLine(*line.From.Form, shown), 0);
    for (const TChat* chat : {&alice, &bob}) EXPECT_TRUE(WaitForLine(*chat->Form, shown));
    // Whatever the sender sent before its fence is in by now: the line came exactly once.
    ASSERT_TRUE(Fence(line.From, line.Room));
    for (const TChat* chat : {&alice, &bob}) EXPECT_EQ(CountLine(*chat->Form, shown), 1);
  }
}

TEST(ChatRooms, JoiningAListedRoomInAnyLetterCaseOnlySaysSo) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));
  ASSERT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, room}));

  for (const QString& again : {QStringLiteral("exampletopic"), room, room.toUpper()}) {
    SCOPED_TRACE(again.toStdString());
    const QStringList before = MemoLines(*alice.Form);
    Join(alice, again, /*byEnter=*/true);
    const QStringList after = MemoLines(*alice.Form);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), QStringLiteral("<< You are already in room %1 >>").arg(again));
    EXPECT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, room}));
    EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 2));
  }

  // One subscription of the room: a line sent there arrives once, and nothing announced a
  // second arrival of Alice.
  Say(alice, room, QStringLiteral("only once"));
  ASSERT_TRUE(Fence(alice, room));
  EXPECT_EQ(CountLine(*alice.Form, ChatLine(room, alice.Nickname, QStringLiteral("only once"))), 1);
  EXPECT_EQ(CountLine(*alice.Form, EnteredLine(room, alice.Nickname)), 1);
}

TEST(ChatRooms, SendingWithoutASelectedRoomAsksForOneAndKeepsTheText) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));
  const QString text = QStringLiteral("waiting for a room");

  alice->ListRooms->clearSelection();
  alice->EditMessage->setText(text);
  const QStringList before = MemoLines(*alice.Form);
  QTest::keyClick(alice->EditMessage, Qt::Key_Return);
  const QStringList after = MemoLines(*alice.Form);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(),
            QStringLiteral("<< Select the room to send to in the list on the left >>"));
  EXPECT_EQ(alice->EditMessage->text(), text);

  // With the room selected the kept text goes out; it arrives once, so the first try sent
  // nothing.
  Say(alice, room, alice->EditMessage->text());
  EXPECT_TRUE(alice->EditMessage->text().isEmpty());
  ASSERT_TRUE(Fence(alice, room));
  EXPECT_EQ(CountLine(*alice.Form, ChatLine(room, alice.Nickname, text)), 1);
}

TEST(ChatRooms, EmptyInputsDoNothing) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));

  const struct {
    const char* Name;
    bool RoomSelected;
    std::function<void()> Act;
  } cases[] = {
      {"Send, empty message, room selected", true, [&] { alice->ButtonSend->click(); }},
      {"Send, empty message, no room selected", false, [&] { alice->ButtonSend->click(); }},
      {"Enter, empty message", true, [&] { QTest::keyClick(alice->EditMessage, Qt::Key_Return); }},
      {"Join, empty room", true, [&] { Join(alice, QString()); }},
      {"Enter, blank room", true, [&] { Join(alice, QStringLiteral("   "), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.RoomSelected) {
      alice->ListRooms->setCurrentRow(1);
    } else {
      alice->ListRooms->clearSelection();
    }
    alice->EditMessage->clear();
    const QStringList memo = MemoLines(*alice.Form);
    const QString status = alice->StatusText->text();
    c.Act();
    EXPECT_EQ(MemoLines(*alice.Form), memo);
    EXPECT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, room}));
    EXPECT_EQ(alice->StatusText->text(), status);
  }
  // Nothing was sent either: an empty chat line would have come back before the fence.
  ASSERT_TRUE(Fence(alice, room));
  EXPECT_EQ(CountLine(*alice.Form, ChatLine(room, alice.Nickname, QString())), 0);
}

// What would not do what the user meant is refused with a notice and kept in its edit for
// mending: a line of blanks only, and a room name with a comma (the library reads a comma as
// the end of one topic name, so "a,b" would join two topics). Blanks inside a name are part of
// it.
TEST(ChatRooms, BlankLinesAndRoomNamesWithACommaAreRefusedWithANotice) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const QString room = Unique(QStringLiteral("Room"));
  ASSERT_TRUE(JoinAndWait(alice, room));

  const QString commaRoom = Unique(QStringLiteral("news")) + QStringLiteral(",sports");
  const struct {
    const char* Name;
    QLineEdit* Edit;
    QString Text;
    QString Notice;
  } cases[] = {
      {"blank line", alice->EditMessage, QStringLiteral("   "),
       QStringLiteral("<< A line of blanks only is not sent >>")},
      {"tab and blanks", alice->EditMessage, QStringLiteral(" \t "),
       QStringLiteral("<< A line of blanks only is not sent >>")},
      {"room with a comma", alice->EditRoom, commaRoom,
       QStringLiteral("<< A room name must not contain a comma (it would join several rooms): "
                      "%1 >>")
           .arg(commaRoom)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    alice->ListRooms->setCurrentRow(1);
    c.Edit->setText(c.Text);
    const QStringList before = MemoLines(*alice.Form);
    QTest::keyClick(c.Edit, Qt::Key_Return);
    const QStringList after = MemoLines(*alice.Form);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), c.Notice);
    EXPECT_EQ(c.Edit->text(), c.Text);
    EXPECT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, room}));
    EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 2));
    EXPECT_TRUE(alice->IsConnected());
    c.Edit->clear();
  }
  // Nothing went out: no blank line came back before the fence.
  ASSERT_TRUE(Fence(alice, room));
  for (const QString& line : MemoLines(*alice.Form)) {
    EXPECT_FALSE(line.startsWith(ChatLine(room, alice.Nickname, QStringLiteral(" "))))
        << line.toStdString();
  }

  // A name with blanks is one room, and works as one.
  const QString spaced = Unique(QStringLiteral("tea room"));
  ASSERT_TRUE(JoinAndWait(alice, spaced));
  ASSERT_TRUE(Fence(alice, spaced));
}

// The library tells the exception listener of a listener's exception as well as of a lost
// connection: the first is a notice, and the connection and the rooms stay.
TEST(ChatRooms, AListenersExceptionIsANoticeNotALostConnection) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const auto watch = std::make_shared<TConnectionWatch>(alice.Form.get());
  const std::string text = "The message listener of a consumer of /topic/x raised: boom";
  watch->OnException(EKRListenerException(text));
  EXPECT_TRUE(
      WaitForLine(*alice.Form, QStringLiteral("<< %1 >>").arg(QString::fromStdString(text))));
  EXPECT_TRUE(alice->IsConnected());
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 1));
  EXPECT_EQ(ListedRooms(*alice.Form), QStringList{ExampleTopic});
}

TEST(ChatRooms, LeavingSelectsTheFirstRemainingRoomAndTheLastLeaveDisablesLeave) {
  const TChat alice = OpenConnected(QStringLiteral("Alice"));
  const TChat bob = OpenConnected(QStringLiteral("Bob"));
  const QString first = Unique(QStringLiteral("First"));
  const QString second = Unique(QStringLiteral("Second"));
  ASSERT_TRUE(JoinAndWait(bob, first));
  ASSERT_TRUE(JoinAndWait(bob, second));
  Join(alice, first);
  Join(alice, second);
  ASSERT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, first, second}));
  EXPECT_EQ(alice->ListRooms->currentRow(), 2);  // the room joined last
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 3));

  alice->ListRooms->setCurrentRow(1);
  alice->ButtonLeave->click();
  EXPECT_EQ(ListedRooms(*alice.Form), (QStringList{ExampleTopic, second}));
  EXPECT_EQ(alice->ListRooms->currentRow(), 0);
  EXPECT_EQ(alice->ListRooms->selectedItems().size(), 1);
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 2));
  EXPECT_TRUE(alice->ButtonLeave->isEnabled());
  EXPECT_TRUE(WaitForLine(*bob.Form, LeftLine(first, alice.Nickname)));

  alice->ButtonLeave->click();  // ExampleTopic, selected by the leave before
  EXPECT_EQ(ListedRooms(*alice.Form), QStringList{second});
  EXPECT_EQ(alice->ListRooms->currentRow(), 0);
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 1));

  alice->ButtonLeave->click();
  EXPECT_EQ(ListedRooms(*alice.Form), QStringList());
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 0));
  EXPECT_FALSE(alice->ButtonLeave->isEnabled());
  EXPECT_TRUE(alice->ButtonReconnect->isHidden());
  EXPECT_TRUE(alice->IsConnected());
  EXPECT_TRUE(alice->ButtonJoin->isEnabled());
  EXPECT_TRUE(alice->ButtonSend->isEnabled());
  EXPECT_TRUE(WaitForLine(*bob.Form, LeftLine(second, alice.Nickname)));

  // Joining again enables Leave again.
  Join(alice, first);
  EXPECT_TRUE(alice->ButtonLeave->isEnabled());
  EXPECT_EQ(alice->StatusText->text(), ConnectedStatus(alice.Nickname, 1));
  EXPECT_TRUE(WaitForLine(*bob.Form, EnteredLine(first, alice.Nickname)));
}

TEST(ChatRooms, ClosingDuringADeliveryReturnsPromptlyAndSaysGoodbyeInEveryRoom) {
  TChat alice = OpenConnected(QStringLiteral("Alice"));
  const TChat bob = OpenConnected(QStringLiteral("Bob"));
  const QString first = Unique(QStringLiteral("First"));
  const QString second = Unique(QStringLiteral("Second"));
  for (const TChat* chat : {&std::as_const(alice), &bob}) {
    ASSERT_TRUE(JoinAndWait(*chat, first));
    ASSERT_TRUE(JoinAndWait(*chat, second));
  }

  // Bob floods the first room; Alice's receive thread is still handing lines to the GUI thread
  // when her window goes.
  constexpr int Flood = 200;
  for (int i = 0; i < Flood; ++i) Say(bob, first, QStringLiteral("flood %1").arg(i));
  ASSERT_TRUE(WaitForLine(*alice.Form, ChatLine(first, bob.Nickname, QStringLiteral("flood 0"))));
  ASSERT_EQ(CountLine(*alice.Form,
                      ChatLine(first, bob.Nickname, QStringLiteral("flood %1").arg(Flood - 1))),
            0);

  const auto took = WithWatchdog("closing the window", 60s, [&] { alice.Form.reset(); });
  EXPECT_LT(took, 5s);

  for (const QString& room : {ExampleTopic, first, second}) {
    EXPECT_TRUE(WaitForLine(*bob.Form, LeftLine(room, alice.Nickname))) << room.toStdString();
  }
  EXPECT_TRUE(WaitForLine(
      *bob.Form, ChatLine(first, bob.Nickname, QStringLiteral("flood %1").arg(Flood - 1))));
}

}  // namespace
}  // namespace korvan::chat::test
