#pragma once
// Message boxes and modal runs, replaceable so that tests read what would be shown and answer
// it without blocking. With PONTRA_MESSAGEBOX=stderr in the environment no box is shown: the
// caption and text go to standard error and the box takes its default answer (OK or Yes); this
// lets programs run offscreen without anyone to click.

#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>

class QDialog;

namespace ui {

struct MessageBoxRequest {
  QWidget* parent;
  QString text;
  QString caption;
  QMessageBox::StandardButtons buttons;
  QMessageBox::Icon icon;
};

using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;
// The box messageBox shows when no handler takes the request, its answers in the language of
// its text.
std::unique_ptr<QMessageBox> makeMessageBox(const MessageBoxRequest& request);
// An empty handler restores the default.
void setMessageBoxHandler(MessageBoxHandler handler);

QMessageBox::StandardButton messageBox(QWidget* parent, const QString& text, const QString& caption,
                                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::Icon icon = QMessageBox::NoIcon);

// Runs a dialog modally (QDialog::exec unless a test replaced it); returns its result code.
using ModalRunner = std::function<int(QDialog&)>;
void setModalRunner(ModalRunner runner);
int runModal(QDialog& dialog);

}  // namespace ui
