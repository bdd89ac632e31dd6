#pragma once
// The settings dialog: sounds, connections from any contact, and automatic connection. OK
// without an edit writes back the values it was opened with; a name for automatic connection
// that is no contact's gets a warning line.

#include <QCoreApplication>
#include <string>

#include "ui/cmodaldlg.h"

class CPontraPropaty;
class CPontraForTcpCom;
class QCheckBox;
class CContactCombo;
class QGroupBox;
class QLabel;
class QPushButton;

class CPropatyDlg : public CModalDlg {
  Q_DECLARE_TR_FUNCTIONS(CPropatyDlg)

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
  QLabel* warningLine() { return warning_; }
  // The whole warning about the contact's name; empty when there is none.
  QString warningText() const { return warningText_; }

 private:
  void layoutControls();
  void pushValues();
  void pullValues();
  void updateWarning();

  QCheckBox* soundCheck_;
  QCheckBox* allowCheck_;
  QGroupBox* group_;
  QCheckBox* autoCheck_;
  CContactCombo* combo_;
  QLabel* warning_;
  QPushButton* ok_;
  QPushButton* cancel_;
  int allowContacts_ = 0;
  int autoConnect_ = 0;
  int sound_ = 0;
  // The contact list was there to compare the name with.
  bool listed_ = false;
  QString warningText_;
  std::string autoConnectUser_;
  CPontraPropaty* settings_ = nullptr;
  CPontraForTcpCom* engine_ = nullptr;
};
