#include "ui/ccontactcombo.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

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

int CContactCombo::selectByPrefix(const QString& name) {
  int found = -1;
  if (!name.isEmpty()) {
    // The name itself wins over a longer one that merely begins with it.
    found = findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    for (int step = 1; found < 0 && step <= count(); ++step) {
      int i = step % count();
      if (itemText(i).startsWith(name, Qt::CaseInsensitive)) found = i;
    }
  }
  setCurrentIndex(found);
  return found;
}
