#pragma once
// A link control: one underlined link that opens the maker's home page, reached by Tab in one
// stop and opened with Enter as well as with the mouse. Window thread only.

#include <QLabel>

class CLinkLabel : public QLabel {
 public:
  // html holds one <a href="...">text</a>.
  explicit CLinkLabel(const QString& html, QWidget* parent = nullptr);
  ~CLinkLabel() override;

 protected:
  void focusInEvent(QFocusEvent* event) override;
};
