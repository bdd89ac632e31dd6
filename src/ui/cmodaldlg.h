#pragma once
// A dialog run modally from a template: initialised right before it runs.

#include <QDialog>

class CModalDlg : public QDialog {
 public:
  explicit CModalDlg(QWidget* parent = nullptr);
  ~CModalDlg() override;

  // Initialises and runs the dialog; QDialog::Accepted for OK.
  int DoModal();
  virtual void OnInitDialog() {}
  virtual void OnOK() { accept(); }

 protected:
  // A dialog with an owner opens centred over the owner's window.
  void centreOverParent();
};
