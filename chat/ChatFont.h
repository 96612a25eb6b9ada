#pragma once
// The windows' fonts: the family the windows were drawn with where the system has it, else the
// desktop's own UI font, at the same pixel height either way, so labels and edits match.
//
// Used on the GUI thread.

#include <QFont>

namespace korvan::chat {

/// Family at PixelSize when installed; otherwise the desktop's general font at PixelSize.
[[nodiscard]] QFont WindowFont(const QString& family, int pixelSize);

}  // namespace korvan::chat
