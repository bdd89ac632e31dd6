#include "ui/cpropatydlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "engine/cpontrafortcpcom.h"
#include "support/cpontrapropaty.h"
#include "ui/appinfo.h"
#include "ui/cbutton.h"
#include "ui/ccontactcombo.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"
#include "ui/messagebox.h"
#include "ui/savesettings.h"

CPropatyDlg::CPropatyDlg(QWidget* parent) : CModalDlg(parent) {
  setWindowTitle(QStringLiteral("プロパティ設定"));
  ui::DialogUnits du(font());
  soundCheck_ = new QCheckBox(QStringLiteral("サウンドを鳴らす"), this);
  soundCheck_->setGeometry(du.rect(7, 7, 65, 10));
  allowCheck_ = new QCheckBox(QStringLiteral("コンタクトリストの登録ユーザからの接続を許す"), this);
  allowCheck_->setGeometry(du.rect(7, 22, 149, 10));
  group_ = new QGroupBox(QStringLiteral("自動接続"), this);
  group_->setGeometry(du.rect(7, 37, 149, 29));
  autoCheck_ = new QCheckBox(QStringLiteral("Enable"), this);
  autoCheck_->setGeometry(du.rect(18, 49, 35, 10));
  combo_ = new CContactCombo(this);
  // The template's height includes the drop-down list; the closed box is one line high.
  QRect comboRect = du.rect(71, 48, 77, 78);
  combo_->setGeometry(comboRect.x(), comboRect.y(), comboRect.width(), du.y(12));
  ok_ = new CButton(QStringLiteral("OK"), this);
  ok_->setDefault(true);
  ok_->setGeometry(du.rect(7, 74, 50, 14));
  cancel_ = new CButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  cancel_->setGeometry(du.rect(106, 74, 50, 14));
  setFixedSize(du.size(163, 95));
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this]() { reject(); });
}

CPropatyDlg::~CPropatyDlg() = default;

void CPropatyDlg::OnInitDialog() {
  if (settings_ == nullptr || engine_ == nullptr) return;
  sound_ = settings_->getSoundMode();
  allowContacts_ = settings_->getEnableUser();
  autoConnect_ = settings_->getAutoConnect();
  autoConnectUser_ = settings_->getAutoConnectUser();

  combo_->clear();
  std::vector<QB_CONTACT> contacts = engine_->getContacts();
  for (const QB_CONTACT& contact : contacts) combo_->addItem(QString::fromUtf8(contact.name));
  if (contacts.empty() && !autoConnectUser_.empty()) {
    combo_->addItem(QString::fromStdString(autoConnectUser_));
  }

  if (settings_->getAppMode() == 0) {
    autoCheck_->setEnabled(false);
    combo_->setEnabled(false);
  } else {
    allowCheck_->setEnabled(false);
  }
  pushValues();
}

void CPropatyDlg::pushValues() {
  soundCheck_->setChecked(sound_ != 0);
  allowCheck_->setChecked(allowContacts_ != 0);
  autoCheck_->setChecked(autoConnect_ != 0);
  QString user = QString::fromStdString(autoConnectUser_);
  // An empty name selects nothing rather than whichever contact comes first.
  if (combo_->selectByPrefix(user) < 0) combo_->setEditText(user);
}

void CPropatyDlg::pullValues() {
  sound_ = soundCheck_->isChecked() ? 1 : 0;
  allowContacts_ = allowCheck_->isChecked() ? 1 : 0;
  autoConnect_ = autoCheck_->isChecked() ? 1 : 0;
  autoConnectUser_ = combo_->enteredText().toStdString();
}

void CPropatyDlg::OnOK() {
  pullValues();
  if (autoConnect_ && autoConnectUser_.empty()) {
    ui::messageBox(this, QStringLiteral("自動接続先のユーザIDが設定されていません。"),
                   QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok, QMessageBox::NoIcon);
    return;
  }
  if (settings_ != nullptr) {
    settings_->setSoundMode(sound_);
    settings_->setEnableUser(allowContacts_);
    settings_->setAutoConnect(autoConnect_);
    settings_->setAutoConnectUser(autoConnectUser_.c_str());
    ui::saveSettings(this, settings_);
  }
  accept();
}
