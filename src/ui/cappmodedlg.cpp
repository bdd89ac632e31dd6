#include "ui/cappmodedlg.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

#include "ui/cbutton.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"

CAppModeDlg::CAppModeDlg(QWidget* parent) : CModalDlg(parent) {
  //: The title of the mode dialog.
  setWindowTitle(tr("動作選択"));
  ui::DialogUnits du(font());
  auto* group = new QGroupBox(tr("動作選択", "group"), this);
  group->setGeometry(du.rect(4, 2, 116, 30));
  server_ = new QRadioButton(tr("Server"), this);
  server_->setGeometry(du.rect(18, 12, 35, 10));
  client_ = new QRadioButton(tr("Client"), this);
  client_->setGeometry(du.rect(78, 12, 33, 10));
  auto* radios = new QButtonGroup(this);
  radios->addButton(server_, 0);
  radios->addButton(client_, 1);
  ok_ = new CButton(tr("OK"), this);
  ok_->setDefault(true);
  ok_->setGeometry(du.rect(6, 38, 31, 14));
  cancel_ = new CButton(tr("ｷｬﾝｾﾙ"), this);
  cancel_->setGeometry(du.rect(90, 38, 31, 14));
  setFixedSize(du.size(126, 58));
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this]() { reject(); });
}

CAppModeDlg::~CAppModeDlg() = default;

void CAppModeDlg::OnInitDialog() {
  // With mode at -1 a new dialog opens with neither button checked, and the focus goes to the
  // server button.
  server_->setChecked(mode == 0);
  client_->setChecked(mode == 1);
  // The dialog opens on the choice that holds now.
  (mode == 1 ? client_ : server_)->setFocus();
}

void CAppModeDlg::OnOK() {
  if (server_->isChecked()) {
    mode = 0;
  } else if (client_->isChecked()) {
    mode = 1;
  } else {
    // OK with nothing chosen still accepts the dialog, so a caller must be ready for -1 after
    // acceptance.
    mode = -1;
  }
  accept();
}
