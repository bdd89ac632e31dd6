#pragma once
// Keeps the texts of a window whole under any style: the templates were measured for one font
// and one look, and a style with more padding or a larger check mark would cut them. Window
// thread only.

class QWidget;

namespace ui {

// Every check box, radio button or label whose text does not fit grows to the right into the
// free room before the next control, the group box around it or the window's edge. (Push
// buttons are CButton, which keeps its text whole itself.)
void fitTexts(QWidget& window);

}  // namespace ui
