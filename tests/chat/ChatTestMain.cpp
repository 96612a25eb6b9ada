// The GUI tests' program start: the Qt application (offscreen unless QT_QPA_PLATFORM says
// otherwise) and the library's main-thread waker on its event loop exist before any test makes
// a connection, as in the chat program itself.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

#include "chat/ConnectAttempt.h"
#include "chat/QtMainThreadWaker.h"

int main(int argc, char* argv[]) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const korvan::chat::TQtMainThreadWaker waker;
  const int result = RUN_ALL_TESTS();
  // Connects that tests abandoned end within their time-outs, before the library goes.
  korvan::chat::WaitForConnectAttempts();
  return result;
}
