#include "ui/cpropatydlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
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
  setWindowTitle(tr("プロパティ設定"));
  ui::DialogUnits du(font());
  soundCheck_ = new QCheckBox(tr("サウンドを鳴らす"), this);
  soundCheck_->setGeometry(du.rect(7, 7, 65, 10));
  allowCheck_ = new QCheckBox(tr("コンタクトリストの登録ユーザからの接続を許す"), this);
  allowCheck_->setGeometry(du.rect(7, 22, 149, 10));
  group_ = new QGroupBox(tr("自動接続"), this);
  autoCheck_ = new QCheckBox(tr("Enable"), this);
  combo_ = new CContactCombo(this);
  // Qt names an editable box on Linux by its text; what it is for goes in its description.
  combo_->setAccessibleName(tr("自動接続先のユーザ"));
  combo_->setAccessibleDescription(tr("自動接続先のユーザ"));
  combo_->setToolTip(tr("自動接続先のユーザ"));
  warning_ = new QLabel(this);
  warning_->setTextFormat(Qt::PlainText);
  ok_ = new CButton(tr("OK"), this);
  ok_->setDefault(true);
  cancel_ = new CButton(tr("ｷｬﾝｾﾙ"), this);
  layoutControls();
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this]() { reject(); });
  // After a completion is offered the selection changes last: the warning reads the box then.
  QLineEdit* edit = combo_->lineEdit();
  QObject::connect(edit, &QLineEdit::textChanged, this, [this]() { updateWarning(); });
  QObject::connect(edit, &QLineEdit::selectionChanged, this, [this]() { updateWarning(); });
}

CPropatyDlg::~CPropatyDlg() = default;

void CPropatyDlg::layoutControls() {
  ui::DialogUnits du(font());
  // The template's combo height includes its drop-down list; the closed box is one line high,
  // or as high as the style needs to draw it. What lies below moves down by the difference.
  QRect comboRect = du.rect(71, 48, 77, 78);
  int comboHeight = combo_->neededHeight(du.y(12));
  int extra = comboHeight - du.y(12);
  combo_->setGeometry(comboRect.x(), comboRect.y(), comboRect.width(), comboHeight);
  autoCheck_->setGeometry(du.rect(18, 49, 35, 10).translated(0, extra / 2));
  // The warning line sits in the group, under the box.
  warning_->setGeometry(du.rect(18, 62, 134, 9).translated(0, extra));
  QRect groupRect = du.rect(7, 37, 149, 38);
  groupRect.setHeight(groupRect.height() + extra);
  group_->setGeometry(groupRect);
  ok_->setGeometry(du.rect(7, 81, 50, 14).translated(0, extra));
  cancel_->setGeometry(du.rect(106, 81, 50, 14).translated(0, extra));
  QSize size = du.size(163, 102);
  setFixedSize(size.width(), size.height() + extra);
  // Red that reads on the dialog's own ground, light or dark.
  QPalette palette = warning_->palette();
  bool dark = palette.color(QPalette::Window).lightness() < 128;
  palette.setColor(QPalette::WindowText, dark ? QColor(255, 130, 130) : QColor(170, 0, 0));
  warning_->setPalette(palette);
}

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
  listed_ = !contacts.empty();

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
  // The stored name as it is: OK without an edit writes back what was there.
  combo_->showName(QString::fromStdString(autoConnectUser_));
  updateWarning();
}

void CPropatyDlg::updateWarning() {
  QString text = combo_->enteredText();
  QString warning;
  // Automatic connection looks for this exact name; a name not (yet) in the list waits.
  if (listed_ && combo_->isEnabled() && !text.isEmpty() && !combo_->isContact(text))
    warning = tr("「%1」はコンタクトリストにありません").arg(text);
  if (warning_->text() == warning) return;
  QFontMetrics metrics(warning_->font());
  warning_->setText(metrics.elidedText(warning, Qt::ElideMiddle, warning_->width()));
  warning_->setToolTip(warning_->text() != warning ? warning : QString());
  warningText_ = warning;
  QString purpose = tr("自動接続先のユーザ");
  combo_->setAccessibleDescription(warning.isEmpty() ? purpose : purpose + "\n" + warning);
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
    ui::messageBox(this, tr("自動接続先のユーザIDが設定されていません。"),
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
