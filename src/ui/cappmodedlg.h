#pragma once
// The operating-mode dialog: server or client.

#include <QCoreApplication>

#include "ui/cmodaldlg.h"

class QRadioButton;
class QPushButton;

class CAppModeDlg : public CModalDlg {
  Q_DECLARE_TR_FUNCTIONS(CAppModeDlg)

 public:
  explicit CAppModeDlg(QWidget* parent = nullptr);
  ~CAppModeDlg() override;

  void OnInitDialog() override;
  void OnOK() override;

  int mode = -1;  // 0 server, 1 client, -1 none

  QRadioButton* serverButton() { return server_; }
  QRadioButton* clientButton() { return client_; }

 private:
  QRadioButton* server_;
  QRadioButton* client_;
  QPushButton* ok_;
  QPushButton* cancel_;
};
