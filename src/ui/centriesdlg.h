#pragma once
// The dialog of the five tunnel entries: for each, whether it runs, its name, the port it
// listens on in client mode, where it connects in server mode, FTP, and who may open its
// streams. Run from the main window's menu while the gate is closed; OK writes the entries
// that changed. Window thread only.

#include <QCoreApplication>
#include <array>

#include "support/qb_tunnelentry.h"
#include "ui/cmodaldlg.h"

class CPropaty;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CEntriesDlg : public CModalDlg {
  Q_DECLARE_TR_FUNCTIONS(CEntriesDlg)

 public:
  struct Row {
    QCheckBox* enabled;
    QLineEdit* name;
    QLineEdit* clientPort;
    QLineEdit* host;
    QLineEdit* serverPort;
    QCheckBox* ftp;
    QLineEdit* allow;
  };

  explicit CEntriesDlg(QWidget* parent = nullptr);
  ~CEntriesDlg() override;

  void setSettings(CPropaty* settings) { settings_ = settings; }

  void OnInitDialog() override;
  void OnOK() override;

  const Row& row(int entry) const { return rows_[entry]; }
  QPushButton* okButton() { return ok_; }
  // Entries written by the last OK.
  int savedCount() const { return saved_; }

 private:
  void layoutControls();
  QB_TUNNELENTRY pullRow(int entry) const;
  void pushRow(const QB_TUNNELENTRY& entry);
  // A message for the first entry that cannot run as entered; empty when all can.
  QString firstProblem(const std::array<QB_TUNNELENTRY, QB_TUNNELENTRY::kEntries>& entries) const;

  std::array<QLabel*, 7> headers_{};
  std::array<Row, QB_TUNNELENTRY::kEntries> rows_{};
  QPushButton* ok_;
  QPushButton* cancel_;
  CPropaty* settings_ = nullptr;
  int saved_ = 0;
};
