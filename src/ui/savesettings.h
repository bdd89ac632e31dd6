#pragma once
// Saving the settings file from a dialog or the main window, on the window thread: a save that
// fails is said in a message box, and the values stay in use for this run.

class CPontraPropaty;
class QWidget;

namespace ui {

// 1 when the file was written (or the settings have no file); 0 after the box.
int saveSettings(QWidget* parent, CPontraPropaty* settings);

}  // namespace ui
