#include "chat/ChatFont.h"

#include <QFontDatabase>

namespace korvan::chat {

QFont WindowFont(const QString& family, int pixelSize) {
  // Without the family Qt would substitute one of its own choosing, often not the desktop's.
  QFont font = QFontDatabase::hasFamily(family)
                   ? QFont(family)
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace korvan::chat
