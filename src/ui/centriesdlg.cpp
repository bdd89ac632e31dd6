#include "ui/centriesdlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "support/cpropaty.h"
#include "ui/appinfo.h"
#include "ui/cbutton.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"
#include "ui/messagebox.h"

namespace {

// Columns in dialog units: x and width.
struct Column {
  int x;
  int width;
};
constexpr Column kEnabled{7, 16};
constexpr Column kName{25, 52};
constexpr Column kClientPort{80, 38};
constexpr Column kHost{121, 64};
constexpr Column kServerPort{188, 38};
constexpr Column kFtp{229, 18};
constexpr Column kAllow{250, 86};
constexpr int kHeaderY = 7;
constexpr int kFirstRowY = 19;
constexpr int kRowStep = 15;
constexpr int kRowHeight = 12;
constexpr int kWidth = 343;
constexpr int kButtonsY = kFirstRowY + kRowStep * QB_TUNNELENTRY::kEntries + 6;
constexpr int kHeight = kButtonsY + 21;

QLineEdit* makeEdit(QWidget* parent, const ui::DialogUnits& du, Column column, int y,
                    int maxLength) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(du.rect(column.x, y, column.width, kRowHeight));
  edit->setMaxLength(maxLength);
  return edit;
}

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.c_str());
}

}  // namespace

CEntriesDlg::CEntriesDlg(QWidget* parent) : CModalDlg(parent) {
  setWindowTitle(tr("トンネル設定"));
  ui::DialogUnits du(font());
  const std::pair<Column, QString> headers[] = {{kEnabled, tr("使用")},
                                                {kName, tr("名前")},
                                                {kClientPort, tr("待受ポート")},
                                                {kHost, tr("接続先ホスト")},
                                                {kServerPort, tr("接続先ポート")},
                                                {kFtp, tr("FTP")},
                                                {kAllow, tr("接続を許すユーザ")}};
  for (const auto& [column, text] : headers) {
    auto* label = new QLabel(text, this);
    label->setGeometry(du.rect(column.x, kHeaderY, column.width + 2, 10));
  }
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    int y = kFirstRowY + kRowStep * i;
    Row& row = rows_[i];
    row.enabled = new QCheckBox(QString::number(i), this);
    row.enabled->setGeometry(du.rect(kEnabled.x, y + 1, kEnabled.width, 10));
    row.name = makeEdit(this, du, kName, y, static_cast<int>(QB_TUNNELENTRY::kNameBytes));
    row.clientPort = makeEdit(this, du, kClientPort, y, 5);
    row.host = makeEdit(this, du, kHost, y, static_cast<int>(QB_TUNNELENTRY::kHostBytes));
    row.serverPort = makeEdit(this, du, kServerPort, y, 5);
    row.ftp = new QCheckBox(this);
    row.ftp->setGeometry(du.rect(kFtp.x + 3, y + 1, 12, 10));
    row.allow = makeEdit(this, du, kAllow, y, static_cast<int>(QB_TUNNELENTRY::kAllowBytes));
    row.name->setPlaceholderText(QString::fromUtf8(QB_TUNNELENTRY::defaultName(i)));
    row.host->setPlaceholderText(QStringLiteral("localhost"));
  }
  ok_ = new CButton(QStringLiteral("OK"), this);
  ok_->setDefault(true);
  ok_->setGeometry(du.rect(7, kButtonsY, 50, 14));
  cancel_ = new CButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  cancel_->setGeometry(du.rect(kWidth - 57, kButtonsY, 50, 14));
  setFixedSize(du.size(kWidth, kHeight));
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this]() { reject(); });
}

CEntriesDlg::~CEntriesDlg() = default;

void CEntriesDlg::OnInitDialog() {
  if (settings_ == nullptr) return;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    pushRow(settings_->getEntry(i));
    // Why an entry that is switched on stays off.
    rows_[i].enabled->setToolTip(QString::fromStdString(settings_->getEntryProblem(i)));
  }
  // What the mode does not use stays as it is, greyed.
  bool client = settings_->getAppMode() == 1;
  for (Row& row : rows_) {
    row.clientPort->setEnabled(client);
    row.host->setEnabled(!client);
    row.serverPort->setEnabled(!client);
  }
}

void CEntriesDlg::pushRow(const QB_TUNNELENTRY& entry) {
  Row& row = rows_[entry.index()];
  row.enabled->setChecked(entry.enabled() != 0);
  row.name->setText(fromUtf8(entry.name()));
  row.clientPort->setText(fromUtf8(entry.clientPortText()));
  row.host->setText(fromUtf8(entry.hostText()));
  row.serverPort->setText(fromUtf8(entry.serverPortText()));
  row.ftp->setChecked(entry.ftp() != 0);
  row.allow->setText(fromUtf8(entry.allow()));
  // An empty port key means the other port, or entry 0's 2401: shown, greyed.
  auto portHint = [](int port) { return port > 0 ? QString::number(port) : QString(); };
  row.clientPort->setPlaceholderText(portHint(entry.clientPort()));
  row.serverPort->setPlaceholderText(portHint(entry.serverPort()));
}

QB_TUNNELENTRY CEntriesDlg::pullRow(int index) const {
  QB_TUNNELENTRY entry = settings_ != nullptr ? settings_->getEntry(index) : QB_TUNNELENTRY(index);
  const Row& row = rows_[index];
  entry.setEnabled(row.enabled->isChecked() ? 1 : 0);
  entry.setName(row.name->text().toUtf8().constData());
  entry.setClientPortText(row.clientPort->text().trimmed().toStdString());
  entry.setHost(row.host->text().toUtf8().constData());
  entry.setServerPortText(row.serverPort->text().trimmed().toStdString());
  entry.setFtp(row.ftp->isChecked() ? 1 : 0);
  entry.setAllow(row.allow->text().toUtf8().constData());
  return entry;
}

QString CEntriesDlg::firstProblem(
    const std::array<QB_TUNNELENTRY, QB_TUNNELENTRY::kEntries>& entries) const {
  for (const QB_TUNNELENTRY& entry : entries) {
    if (entry.enabled() == 0) continue;
    if (!entry.keyProblem().empty())
      return tr("%1 のポート番号は1～65535の数字で入力してください。")
          .arg(fromUtf8(entry.displayName()));
    for (const QB_TUNNELENTRY& before : entries) {
      if (before.index() >= entry.index()) break;
      if (before.enabled() == 0 || before.clientPort() != entry.clientPort()) continue;
      return tr("%1 の待受ポート %2 は %3 と重複しています。")
          .arg(fromUtf8(entry.displayName()))
          .arg(entry.clientPort())
          .arg(fromUtf8(before.displayName()));
    }
  }
  return QString();
}

void CEntriesDlg::OnOK() {
  std::array<QB_TUNNELENTRY, QB_TUNNELENTRY::kEntries> entries;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) entries[i] = pullRow(i);
  QString problem = firstProblem(entries);
  if (!problem.isEmpty()) {
    ui::messageBox(this, problem, QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok,
                   QMessageBox::NoIcon);
    return;
  }
  saved_ = 0;
  bool failed = false;
  if (settings_ != nullptr) {
    // Only what was changed is written: the other entries' keys stay as the file has them.
    for (const QB_TUNNELENTRY& entry : entries) {
      if (settings_->getEntry(entry.index()) == entry) continue;
      settings_->setEntry(entry);
      if (settings_->saveEntry(entry.index()) == 1) {
        ++saved_;
      } else {
        failed = true;
      }
    }
  }
  if (failed) {
    ui::messageBox(this, tr("設定ファイルに書き込めませんでした。設定はこの実行の間だけ使います。"),
                   QString::fromUtf8(ui::kWindowTitle), QMessageBox::Ok, QMessageBox::Warning);
  }
  accept();
}
