#include "ui/messagebox.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ui {

namespace {

// A static inside the function is built on first use, so a handler can be set even while other
// globals are being initialised.
MessageBoxHandler& handler() {
  static MessageBoxHandler instance;
  return instance;
}

ModalRunner& runner() {
  static ModalRunner instance;
  return instance;
}

bool toStandardError() {
  const char* mode = std::getenv("PONTRA_MESSAGEBOX");
  return mode != nullptr && std::strcmp(mode, "stderr") == 0;
}

// Ok wins when Yes is offered too; with neither, the caller gets NoButton and must cope with it.
QMessageBox::StandardButton defaultAnswer(QMessageBox::StandardButtons buttons) {
  if (buttons & QMessageBox::Ok) return QMessageBox::Ok;
  if (buttons & QMessageBox::Yes) return QMessageBox::Yes;
  return QMessageBox::NoButton;
}

}  // namespace

std::unique_ptr<QMessageBox> makeMessageBox(const MessageBoxRequest& request) {
  auto box = std::make_unique<QMessageBox>(request.icon, request.caption, request.text,
                                           request.buttons, request.parent);
  // The answers in the language of the question, whether or not Qt's own translations are
  // installed.
  if (QAbstractButton* yes = box->button(QMessageBox::Yes))
    yes->setText(QCoreApplication::translate("MessageBox", "はい(&Y)"));
  if (QAbstractButton* no = box->button(QMessageBox::No))
    no->setText(QCoreApplication::translate("MessageBox", "いいえ(&N)"));
  return box;
}

void setMessageBoxHandler(MessageBoxHandler h) {
  handler() = std::move(h);
}

QMessageBox::StandardButton messageBox(QWidget* parent, const QString& text, const QString& caption,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::Icon icon) {
  MessageBoxRequest request{parent, text, caption, buttons, icon};
  if (handler()) return handler()(request);
  if (toStandardError()) {
    std::fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    std::fflush(stderr);
    return defaultAnswer(buttons);
  }
  std::unique_ptr<QMessageBox> box = makeMessageBox(request);
  return static_cast<QMessageBox::StandardButton>(box->exec());
}

void setModalRunner(ModalRunner r) {
  runner() = std::move(r);
}

int runModal(QDialog& dialog) {
  if (runner()) return runner()(dialog);
  return dialog.exec();
}

}  // namespace ui
