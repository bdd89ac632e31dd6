#pragma once
// A push button that keeps its text whole under any style: where the style's padding would cut
// the text of the templates' small buttons, the label is drawn over the whole face inside the
// frame instead; otherwise the button is the style's own. Window thread only.

#include <QPushButton>

class CButton : public QPushButton {
 public:
  explicit CButton(const QString& text, QWidget* parent = nullptr);
  ~CButton() override;

  // Where the label is drawn.
  QRect labelRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool fitsStyleContents() const;
};
