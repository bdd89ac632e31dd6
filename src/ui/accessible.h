#pragma once
// Roles for assistive technology where Qt's guess from the class would be wrong: the main
// window is a window (Qt takes any QDialog for a dialog), the LED a picture (AT-SPI has no LED
// role). Installed once, by the first window made. Window thread only.

namespace ui {

void installAccessibleRoles();

}  // namespace ui
