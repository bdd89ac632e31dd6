#pragma once
// The version dialog: icon, product name with version, and a link to the maker's home page.

#include <QCoreApplication>
#include <QString>
#include <string>

#include "ui/cmodaldlg.h"

class QLabel;
class QPushButton;

class CAboutDlg : public CModalDlg {
  Q_DECLARE_TR_FUNCTIONS(CAboutDlg)

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  ~CAboutDlg() override;

  void OnInitDialog() override;
  void onLinkClicked();

  // The product name and the version text with "," as "-" and ";" as ".".
  static std::string makeVersionLine(const std::string& versionText);
  QString versionLine() const;

 private:
  QLabel* icon_;
  QLabel* version_;
  QLabel* second_;
  QLabel* link_;
  QPushButton* ok_;
};
