// KorvanChatRooms: a desktop chat whose rooms are topics of a STOMP broker.
//
// Start: the connection dialog, the nickname, then the chat window joined to "ExampleTopic".
// Cancelling either dialog ends the program.

#include <QApplication>

#include "chat/ChatRoomsFrm.h"
#include "chat/QtMainThreadWaker.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Received messages reach the room listeners through the GUI thread's event loop; the
  // waker must be in place before the first connection's receive thread exists.
  const korvan::chat::TQtMainThreadWaker waker;
  int exitCode = 0;
  {
    korvan::chat::TChatRoomsForm form;
    if (!form.Terminated()) form.show();
    exitCode = QApplication::exec();
  }
  return exitCode;
}
