// KorvanChatRooms: a desktop chat whose rooms are topics of a STOMP broker.
//
// Start: the connection dialog, the connection, the nickname, then the chat window joined to
// "ExampleTopic". Cancelling either dialog ends the program. The URL, user and nickname of the
// last start are remembered (QSettings, never the password). Options:
//   --url URL             connect to URL without the connection dialog
//   --user NAME           the user name (the remembered or default one otherwise)
//   --password-file FILE  the password: the first line of FILE (never on the command line)
//   --nickname NAME       the nickname, without the prompt
//   --trace FILE          append the frame trace of the chat's connections to FILE (passwords
//                         shown as "***"), for bug reports
//   --version             the program's and the library's version

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QSettings>
#include <cstdio>
#include <string>

#include "chat/ChatRoomsFrm.h"
#include "chat/ChatStrings.h"
#include "chat/ChatTrace.h"
#include "chat/ConnectAttempt.h"
#include "chat/QtMainThreadWaker.h"
#include "korvan/platform/KRFormat.h"

namespace {

// The first line of Path, without its line end; false when the file cannot be read.
bool ReadFirstLine(const QString& path, std::string& line) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  QByteArray first = file.readLine();
  while (first.endsWith('\n') || first.endsWith('\r')) first.chop(1);
  line = first.toStdString();
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace korvan::chat;
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QString::fromUtf8(SOrganizationName));
  QCoreApplication::setApplicationName(QString::fromUtf8(SApplicationName));
  QCoreApplication::setApplicationVersion(QString::fromStdString(GetLibraryTitle()));
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption urlOption(
      QStringLiteral("url"), QStringLiteral("Connect to <url> without the connection dialog."),
      QStringLiteral("url"));
  const QCommandLineOption userOption(
      QStringLiteral("user"), QStringLiteral("Connect as user <name>."), QStringLiteral("name"));
  const QCommandLineOption passwordOption(
      QStringLiteral("password-file"),
      QStringLiteral("Take the password from the first line of <file>."), QStringLiteral("file"));
  const QCommandLineOption nicknameOption(QStringLiteral("nickname"),
                                          QStringLiteral("Chat as <name>, without asking."),
                                          QStringLiteral("name"));
  const QCommandLineOption traceOption(
      QStringLiteral("trace"),
      QStringLiteral("Append the STOMP frames of every connection to <file> (passwords hidden)."),
      QStringLiteral("file"));
  for (const QCommandLineOption* option :
       {&urlOption, &userOption, &passwordOption, &nicknameOption, &traceOption}) {
    parser.addOption(*option);
  }
  parser.process(app);

  QSettings settings;
  TChatOptions options;
  options.Settings = &settings;
  if (parser.isSet(urlOption)) options.BrokerURL = parser.value(urlOption).toStdString();
  if (parser.isSet(userOption)) options.UserName = parser.value(userOption).toStdString();
  if (parser.isSet(nicknameOption)) options.Nickname = parser.value(nicknameOption);
  if (parser.isSet(passwordOption)) {
    std::string password;
    const QString path = parser.value(passwordOption);
    if (!ReadFirstLine(path, password)) {
      std::fprintf(stderr, "KorvanChatRooms: %s\n",
                   korvan::Format(SCannotReadPasswordFile, path.toStdString().c_str()).c_str());
      return 2;
    }
    options.Password = std::move(password);
  }
  if (parser.isSet(traceOption)) {
    std::string error;
    if (!StartFrameTrace(parser.value(traceOption).toStdString(), error)) {
      std::fprintf(stderr, "KorvanChatRooms: %s\n", error.c_str());
      return 2;
    }
  }
  // Received messages reach the room listeners through the GUI thread's event loop; the
  // waker must be in place before the first connection's receive thread exists.
  const TQtMainThreadWaker waker;
  int exitCode = 0;
  {
    TChatRoomsForm form(StandardChatDialogs(), std::move(options));
    if (!form.Terminated()) form.show();
    exitCode = QApplication::exec();
  }
  // A connect abandoned by Cancel or by closing the window ends within its time-out.
  WaitForConnectAttempts();
  StopFrameTrace();
  return exitCode;
}
