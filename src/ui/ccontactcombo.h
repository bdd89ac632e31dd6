#pragma once
// The contact box of the property dialog: an editable list of contact names that completes what
// is typed (case-insensitively, inline) without ever storing letters the person did not accept.
// Window thread only.

#include <QComboBox>
#include <QString>

class CContactCombo : public QComboBox {
 public:
  explicit CContactCombo(QWidget* parent = nullptr);
  ~CContactCombo() override;

  // What the person entered: the box's text without a completion that is shown but not accepted.
  QString enteredText() const;
  // Selects the item that equals name, else the first that begins with it (case-insensitive,
  // searching after item 0 and wrapping round to it); -1 and nothing selected when none does.
  int selectByPrefix(const QString& name);
  bool completionShown() const;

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
