#pragma once
// What the chat's GUI tests share: waits that spin the Qt event loop (received messages reach
// the room listeners only through it), chat windows opened with dialogs that answer at once,
// the memo's lines, names of one test alone, and a watchdog for operations that must not hang.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/ChatRoomsFrm.h"

namespace korvan::chat::test {

using namespace std::chrono_literals;

/// Runs the Qt event loop until Predicate holds or Deadline passes; returns whether it held.
template <typename Predicate>
bool PumpUntil(Predicate&& predicate, std::chrono::milliseconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

/// Waits, without running the Qt event loop, until the library says the window's connection has
/// lost its link (IConnectionInfo): what the library tells the window about it is still on its
/// way then. The connection's thread must be free to find the loss: nothing may be on its way to
/// the window's rooms (a delivery waits for the event loop). False when the window has no
/// connection or the link stayed up within Deadline.
[[nodiscard]] bool WaitForLinkDown(const TChatRoomsForm& form,
                                   std::chrono::milliseconds deadline = 30s);

/// Runs the Qt event loop for Duration (timers and deliveries included).
inline void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

/// Prefix, a dash and 8 hex digits of a new GUID: a room or nickname of the calling test alone.
[[nodiscard]] QString Unique(const QString& prefix);

/// The main local broker (or KORVAN_BROKER_URL) with Options ("a=b&c=d") appended.
[[nodiscard]] std::string MainBrokerUrl(const std::string& options = {});

/// What the dialogs of one window were asked, and answers they give before the standing ones.
struct TDialogLog {
  /// The URL the connection dialog was shown with, once per call.
  std::vector<std::string> ConnectionDialogURLs;
  /// The user name and the error the connection dialog was shown with, once per call.
  std::vector<std::string> ConnectionDialogUsers;
  QStringList ConnectionDialogErrors;
  /// URLs the connection dialog answers first, one per call, before the standing one.
  std::vector<std::string> URLAnswers;
  /// Nicknames the prompt answers with OK first (an empty one too), one per call, before the
  /// standing one.
  QStringList NicknameAnswers;
  /// How long the factories of the connection dialog wait for a connection (0: the default).
  int ConnectTimeout = 0;
  /// "caption|prompt|initial value" of each nickname prompt.
  QStringList Prompts;
  /// The texts given to ShowError.
  QStringList Errors;
  int Terminates = 0;
};

/// Dialogs that answer without a modal loop: the connection dialog returns a factory for Url
/// with user "user" and password "secret" (nullptr, i.e. Cancel, when Url is empty); the
/// nickname prompt answers Nickname (Cancel when it is empty). Answers queued in the log come
/// first.
[[nodiscard]] TChatDialogs AnsweringDialogs(const std::shared_ptr<TDialogLog>& log, std::string url,
                                            QString nickname);

/// A chat window opened through AnsweringDialogs, with what its dialogs were asked.
struct TChat {
  std::shared_ptr<TDialogLog> Log;
  std::unique_ptr<TChatRoomsForm> Form;
  QString Nickname;

  TChatRoomsForm* operator->() const { return Form.get(); }
};

/// Opens and shows a window as the program does, and waits until its first connect has ended
/// (connected or failed).
[[nodiscard]] TChat OpenChat(const QString& nickname, const std::string& url = MainBrokerUrl(),
                             TChatOptions options = {});

/// Runs the event loop until the window's connect in progress has ended (30 s at most); true
/// when it ended.
[[nodiscard]] bool WaitForConnect(const TChatRoomsForm& form);

/// The memo's lines; none for an empty memo.
[[nodiscard]] QStringList MemoLines(const TChatRoomsForm& form);
/// How often Line is one of the memo's lines.
[[nodiscard]] qsizetype CountLine(const TChatRoomsForm& form, const QString& line);
/// Runs the event loop until Line is in the memo (10 s at most).
[[nodiscard]] bool WaitForLine(const TChatRoomsForm& form, const QString& line,
                               std::chrono::milliseconds deadline = 10s);
/// The rooms listed, in order.
[[nodiscard]] QStringList ListedRooms(const TChatRoomsForm& form);
/// The memo's notices ("<< ... >>"), in order.
[[nodiscard]] QStringList Notices(const TChatRoomsForm& form);

/// Checks the lost state: one "Connection lost" notice in the memo, the same text in the status
/// bar, Reconnect offered, everything else disabled, the heart-beat timer stopped and Rooms still
/// listed.
void ExpectLost(const TChat& chat, const QStringList& rooms);

/// "[Room] Nickname: Text", a chat line as the memo shows it.
[[nodiscard]] QString ChatLine(const QString& room, const QString& nickname, const QString& text);
/// "[Room] User Nickname entered the chat".
[[nodiscard]] QString EnteredLine(const QString& room, const QString& nickname);
/// "[Room] User Nickname has left the chat".
[[nodiscard]] QString LeftLine(const QString& room, const QString& nickname);
/// "Connected as Nickname, Rooms room(s)".
[[nodiscard]] QString ConnectedStatus(const QString& nickname, int rooms);

/// Types Room into the room edit and presses Enter (or clicks Join when not ByEnter).
void Join(const TChat& chat, const QString& room, bool byEnter = false);
/// Join, then waits until the window's own arrival notice is back from Room: the subscription
/// is in place at the broker then (it went out before the notice on the same connection), so
/// lines other windows send to Room from now on reach this one.
[[nodiscard]] bool JoinAndWait(const TChat& chat, const QString& room, bool byEnter = false);
/// Selects Room in the list (it must be listed) and sends Text with the Send button.
void Say(const TChat& chat, const QString& room, const QString& text);
/// Says a new unique text in Room and waits until it is back in the memo: whatever the window
/// sent to Room before has reached its own subscription by then, as one producer's messages to
/// one topic arrive in order. False when it did not come back within the deadline.
[[nodiscard]] bool Fence(const TChat& chat, const QString& room);

/// Runs Action and ends the process with a message when it has not returned within Limit, so a
/// deadlock fails the test at once instead of at CTest's time-out. Returns how long it took.
std::chrono::milliseconds WithWatchdog(const char* what, std::chrono::seconds limit,
                                       const std::function<void()>& action);

}  // namespace korvan::chat::test
