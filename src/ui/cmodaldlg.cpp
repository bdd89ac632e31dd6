#include "ui/cmodaldlg.h"

#include "ui/dialogunits.h"
#include "ui/messagebox.h"

CModalDlg::CModalDlg(QWidget* parent) : QDialog(parent) {
  setFont(ui::dialogFont(9));
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

CModalDlg::~CModalDlg() = default;

int CModalDlg::DoModal() {
  OnInitDialog();
  return ui::runModal(*this);
}
