#pragma once
// The program's icon (resource 128).

#include <QIcon>
#include <QImage>

namespace ui {

QIcon appIcon();
// Draws the icon at 128 x 128; scripts/make-icon writes it to resources/icon128.png.
QImage drawAppIcon();

}  // namespace ui
