#include "ui/ccontactcombo.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

CContactCombo::CContactCombo(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  // Qt's own completer folds a typed name into the case of a listed one when editing ends;
  // without it the box matches items case-sensitively and the completion below is ours.
  setCompleter(nullptr);
  lineEdit()->installEventFilter(this);
  QObject::connect(lineEdit(), &QLineEdit::textEdited, this,
                   [this](const QString& text) { onTextEdited(text); });
}

CContactCombo::~CContactCombo() = default;

void CContactCombo::onTextEdited(const QString& text) {
  typed_ = text;
  completion_.clear();
  QLineEdit* edit = lineEdit();
  if (deleting_ || text.isEmpty() || edit->cursorPosition() != text.size()) return;
  // A name the person typed whole is what they mean, even where a longer one begins with it.
  if (findText(text, Qt::MatchFixedString) >= 0) return;
  for (int i = 0; i < count(); ++i) {
    QString item = itemText(i);
    if (item.size() > text.size() && item.startsWith(text, Qt::CaseInsensitive)) {
      completion_ = item;
      break;
    }
  }
  if (completion_.isEmpty()) return;
  // The typed letters stay as typed; the rest is shown selected, to be accepted or typed over.
  QString rest = completion_.mid(text.size());
  edit->setText(text + rest);
  edit->setSelection(text.size() + rest.size(), -rest.size());
}

bool CContactCombo::completionShown() const {
  if (completion_.isEmpty()) return false;
  const QLineEdit* edit = lineEdit();
  QString rest = completion_.mid(typed_.size());
  return edit->text() == typed_ + rest && edit->selectedText() == rest &&
         edit->selectionStart() == typed_.size();
}

QString CContactCombo::enteredText() const {
  return completionShown() ? typed_ : currentText();
}

void CContactCombo::acceptCompletion() {
  QString item = completion_;
  completion_.clear();
  int index = findText(item, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) {
    setCurrentIndex(index);
  } else {
    lineEdit()->setText(item);
  }
  lineEdit()->end(false);
}

void CContactCombo::dropCompletion() {
  completion_.clear();
  lineEdit()->setText(typed_);
}

bool CContactCombo::handleKey(QKeyEvent* key) {
  deleting_ = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete;
  if (!completionShown()) return false;
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Right:
    case Qt::Key_End:
      // Enter takes the completion and only the next Enter presses OK.
      acceptCompletion();
      key->accept();
      return true;
    default:
      return false;
  }
}

void CContactCombo::keyPressEvent(QKeyEvent* event) {
  if (!handleKey(event)) QComboBox::keyPressEvent(event);
}

void CContactCombo::focusOutEvent(QFocusEvent* event) {
  Qt::FocusReason reason = event->reason();
  // Leaving the box (a click on OK, Tab) drops what was only offered.
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && completionShown())
    dropCompletion();
  QComboBox::focusOutEvent(event);
}

bool CContactCombo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lineEdit() && event->type() == QEvent::KeyPress)
    return handleKey(static_cast<QKeyEvent*>(event));
  return QComboBox::eventFilter(watched, event);
}

int CContactCombo::showName(const QString& name) {
  int found = name.isEmpty() ? -1 : findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  setCurrentIndex(found);
  if (found < 0) setEditText(name);
  typed_ = name;
  completion_.clear();
  return found;
}

bool CContactCombo::isContact(const QString& text) const {
  return !text.isEmpty() && findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0;
}

int CContactCombo::neededHeight(int templateHeight) const {
  // Some styles (Adwaita, Breeze) draw an editable box lower than their own minimum flat: no
  // frame, no arrow. The box then takes the style's minimum rather than look like a label.
  return std::max(templateHeight, minimumSizeHint().height());
}
