// KorvanChatRooms: a desktop chat whose rooms are topics of a STOMP broker.
//
// Start: the connection dialog, the nickname, then the chat window joined to "ExampleTopic".
// Cancelling either dialog ends the program. "--trace FILE" appends the frame trace of the
// chat's connections to FILE (passwords shown as "***"), for bug reports.

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <string>

#include "chat/ChatRoomsFrm.h"
#include "chat/ChatTrace.h"
#include "chat/QtMainThreadWaker.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  const QCommandLineOption traceOption(
      QStringLiteral("trace"),
      QStringLiteral("Append the STOMP frames of every connection to <file> (passwords hidden)."),
      QStringLiteral("file"));
  parser.addOption(traceOption);
  parser.process(app);
  if (parser.isSet(traceOption)) {
    std::string error;
    if (!korvan::chat::StartFrameTrace(parser.value(traceOption).toStdString(), error)) {
      std::fprintf(stderr, "KorvanChatRooms: %s\n", error.c_str());
      return 2;
    }
  }
  // Received messages reach the room listeners through the GUI thread's event loop; the
  // waker must be in place before the first connection's receive thread exists.
  const korvan::chat::TQtMainThreadWaker waker;
  int exitCode = 0;
  {
    korvan::chat::TChatRoomsForm form;
    if (!form.Terminated()) form.show();
    exitCode = QApplication::exec();
  }
  korvan::chat::StopFrameTrace();
  return exitCode;
}
