// The chat window's layout: it opens at the drawn size with the drawn positions, and at its
// minimum size, connected or not, every control is still whole inside the window, its caption
// fits, and none covers another; wider, the message edit takes the width and Send keeps to the
// right edge.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <string>
#include <vector>

#include "chat/ChatRoomsFrm.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

// The rectangle of Widget in the window's coordinates.
QRect InWindow(const QWidget* widget) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

void ExpectEveryControlWhole(const TChatRoomsForm& form) {
  const QRect window = form.rect();
  std::vector<const QWidget*> row;
  for (const QWidget* panel : {form.PanelTop, form.PanelBottom}) {
    for (const QWidget* control : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (control->isHidden()) continue;
      SCOPED_TRACE(control->objectName().toStdString());
      const QRect rect = InWindow(control);
      EXPECT_TRUE(window.contains(rect))
          << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height() << " in "
          << window.width() << "x" << window.height();
      if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 8);
      } else {
        EXPECT_GE(control->width(), control->minimumSizeHint().width());
      }
      EXPECT_GE(control->height(), 21);
      for (const QWidget* other : row) {
        EXPECT_FALSE(rect.intersects(InWindow(other))) << other->objectName().toStdString();
      }
      row.push_back(control);
    }
  }
  for (const QWidget* area :
       std::initializer_list<const QWidget*>{form.ListRooms, form.MemoChat, form.StatusBar1}) {
    SCOPED_TRACE(area->objectName().toStdString());
    EXPECT_TRUE(area->isVisible());
    EXPECT_TRUE(window.contains(InWindow(area)));
    EXPECT_GT(area->width(), 40);
    EXPECT_GT(area->height(), 15);
  }
}

void ResizeTo(TChatRoomsForm& form, int width, int height) {
  form.resize(width, height);
  PumpFor(20ms);
}

TEST(ChatLayout, OpensAtTheDrawnSizeAndKeepsEveryControlWholeAtItsMinimumSize) {
  const TChat connected = OpenChat(Unique(QStringLiteral("Alice")));
  ASSERT_TRUE(connected->IsConnected());
  // Not connected after a failed start: Reconnect and Connect... are shown too.
  const TChat failed =
      OpenChat(Unique(QStringLiteral("Bob")),
               "stomp://127.0.0.1:" + std::to_string(korvan::test::UnusedLoopbackPort()));
  ASSERT_FALSE(failed->IsConnected());
  ASSERT_FALSE(failed->ButtonConnect->isHidden());
  ASSERT_FALSE(failed->ButtonReconnect->isHidden());

  for (const TChat* chat : {&connected, &failed}) {
    SCOPED_TRACE(chat->Nickname.toStdString());
    TChatRoomsForm& form = *chat->Form;
    PumpFor(20ms);
    EXPECT_EQ(form.centralWidget()->width(), 680);
    EXPECT_EQ(form.PanelTop->height(), 41);
    EXPECT_EQ(form.PanelBottom->height(), 41);
    EXPECT_EQ(form.StatusBar1->height(), 21);
    // The drawn places, where the font lets them be: the room edit from x 56 (a wider label
    // pushes it on), 200 wide while the window has the room; the message edit and Send along
    // the bottom, 25 high.
    EXPECT_EQ(form.LabelRoom->x(), 8);
    EXPECT_GE(form.EditRoom->x(), 56);
    EXPECT_GT(form.EditRoom->x(), form.LabelRoom->geometry().right());
    if (chat == &connected) {
      EXPECT_EQ(form.EditRoom->width(), 200);
    }
    EXPECT_EQ(form.EditRoom->height(), 25);
    EXPECT_EQ(form.EditMessage->geometry(),
              QRect(8, 8, 680 - 8 - 6 - form.ButtonSend->width() - 8, 25));
    EXPECT_EQ(form.ButtonSend->geometry().right(), 680 - 8 - 1);
    EXPECT_GE(form.ButtonSend->width(), 75);
    ExpectEveryControlWhole(form);

    ResizeTo(form, 1, 1);
    const QSize minimum = form.size();
    EXPECT_EQ(minimum, form.minimumSize());
    EXPECT_LT(minimum.width(), 680);
    EXPECT_LT(minimum.height(), 446);
    ExpectEveryControlWhole(form);

    ResizeTo(form, 1000, 600);
    EXPECT_EQ(form.EditMessage->width(), 1000 - 8 - 6 - form.ButtonSend->width() - 8);
    EXPECT_EQ(InWindow(form.ButtonSend).right(), 1000 - 8 - 1);
    ExpectEveryControlWhole(form);
  }
}

}  // namespace
}  // namespace korvan::chat::test
