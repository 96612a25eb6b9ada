#include "chat/QtMainThreadWaker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "korvan/platform/KRSynchronize.h"

namespace korvan::chat {

TQtMainThreadWaker::TQtMainThreadWaker() {
  SetMainThreadWaker([] {
    // Posting to an object of the GUI thread is safe from any thread; the call runs there.
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    }
  });
}

TQtMainThreadWaker::~TQtMainThreadWaker() { SetMainThreadWaker({}); }

}  // namespace korvan::chat
