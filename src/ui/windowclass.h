#pragma once
// The instance part of a top-level window's WM_CLASS on X11, so that window rules and taskbars
// can tell one kind of window of the program from another; the class part stays the program's,
// which desktop entries match. Does nothing on other platforms. Window thread only.

class QWidget;

namespace ui {

// 1 when the property was written.
int setWindowInstanceName(QWidget& window, const char* instance);

}  // namespace ui
