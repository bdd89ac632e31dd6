/*
 * The dialog borrows its settings and engine: the caller hands both in before DoModal and keeps
 * them alive until it returns, and the destructor deletes neither.
 */
#pragma once
// The settings dialog: sounds, connections from any contact, and automatic connection.

#include <string>

#include "ui/cmodaldlg.h"

class CPontraPropaty;
class CPontraForTcpCom;
class QCheckBox;
class CContactCombo;
class QGroupBox;
class QPushButton;

class CPropatyDlg : public CModalDlg {
 public:
  explicit CPropatyDlg(QWidget* parent = nullptr);
  ~CPropatyDlg() override;

  void setSettings(CPontraPropaty* settings) { settings_ = settings; }
  void setEngine(CPontraForTcpCom* engine) { engine_ = engine; }

  void OnInitDialog() override;
  void OnOK() override;

  QCheckBox* soundCheck() { return soundCheck_; }
  QCheckBox* allowContactsCheck() { return allowCheck_; }
  QCheckBox* autoConnectCheck() { return autoCheck_; }
  CContactCombo* contactCombo() { return combo_; }
  QPushButton* okButton() { return ok_; }

 private:
  void pushValues();
  void pullValues();

  QCheckBox* soundCheck_;
  QCheckBox* allowCheck_;
  QGroupBox* group_;
  QCheckBox* autoCheck_;
  CContactCombo* combo_;
  QPushButton* ok_;
  QPushButton* cancel_;
  // Working copy of the settings, with the flags as 0 or 1. It can differ from the stored values
  // while the dialog is open and reaches them only through an accepted OnOK.
  int allowContacts_ = 0;
  int autoConnect_ = 0;
  int sound_ = 0;
  std::string autoConnectUser_;
  CPontraPropaty* settings_ = nullptr;
  CPontraForTcpCom* engine_ = nullptr;
};
