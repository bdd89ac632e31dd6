#pragma once
// The contact box of the property dialog: an editable list of contact names that completes what
// is typed (case-insensitively, inline) without ever storing letters the person did not accept:
// a text that already is a contact's name is not completed further, and a stored name is shown
// as it is. Under a style that draws no frame and no arrow in a box this low it is as tall as
// the style needs. Window thread only.

#include <QComboBox>
#include <QString>

class CContactCombo : public QComboBox {
 public:
  explicit CContactCombo(QWidget* parent = nullptr);
  ~CContactCombo() override;

  // What the person entered: the box's text without a completion that is shown but not accepted.
  QString enteredText() const;
  // Shows name as it is: the item that equals it is selected (-1 and nothing selected when
  // none does); a name that only begins another is not changed into it.
  int showName(const QString& name);
  bool completionShown() const;
  // True when text is exactly the name of an item.
  bool isContact(const QString& text) const;
  // The height the style needs to draw a frame and an arrow, at least templateHeight.
  int neededHeight(int templateHeight) const;

 protected:
  // Keys reach the combo (the edit's focus proxy); tests may also send them to the edit itself.
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // true when the key was used up here.
  bool handleKey(QKeyEvent* event);
  void onTextEdited(const QString& text);
  void acceptCompletion();
  void dropCompletion();

  QString typed_;
  QString completion_;
  bool deleting_ = false;
};
