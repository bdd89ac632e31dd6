#include "ui/centriesdlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <algorithm>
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
constexpr int kColumns = 7;
constexpr int kHeaderY = 7;
constexpr int kHeaderHeight = 10;
constexpr int kFirstRowY = 19;
constexpr int kRowStep = 15;
constexpr int kRowHeight = 12;
constexpr int kCheckHeight = 10;
constexpr int kFtpCheckWidth = 12;
constexpr int kWidth = 343;
constexpr int kButtonsY = kFirstRowY + kRowStep * QB_TUNNELENTRY::kEntries + 6;
constexpr int kHeight = kButtonsY + 21;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;

QLineEdit* makeEdit(QWidget* parent, int maxLength) {
  auto* edit = new QLineEdit(parent);
  edit->setMaxLength(maxLength);
  return edit;
}

// Where a field draws its text when it has the given size.
QRect editContents(const QLineEdit* edit, const QSize& size) {
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = QRect(QPoint(0, 0), size);
  option.lineWidth = edit->hasFrame()
                         ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                         : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
  return contents.marginsRemoved(edit->textMargins());
}

// The pixels a field of the given size lacks to show sample whole, in width and height (the
// field keeps two pixels free on either side of its text).
QSize editShortfall(const QLineEdit* edit, const QSize& size, const QString& sample) {
  QFontMetrics metrics(edit->font());
  QRect contents = editContents(edit, size);
  int width = metrics.horizontalAdvance(sample) + 4 - contents.width();
  int height = metrics.height() - contents.height();
  return QSize(std::max(0, width), std::max(0, height));
}

// The pixels a check box of the given size lacks for its mark and its text.
QSize checkShortfall(const QCheckBox* check, const QSize& size) {
  QStyle* style = check->style();
  QStyleOptionButton option;
  option.initFrom(check);
  option.rect = QRect(QPoint(0, 0), size);
  option.text = check->text();
  int width = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, check) - size.width();
  int height = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, check) - size.height();
  if (!check->text().isEmpty()) {
    QFontMetrics metrics(check->font());
    QRect contents = style->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
    width = metrics.size(Qt::TextShowMnemonic, check->text()).width() - contents.width();
    height = std::max(height, metrics.height() - size.height());
  }
  return QSize(std::max(0, width), std::max(0, height));
}

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.c_str());
}

}  // namespace

CEntriesDlg::CEntriesDlg(QWidget* parent) : CModalDlg(parent) {
  setWindowTitle(tr("トンネル設定"));
  const QString headers[kColumns] = {
      tr("使用"),         tr("名前"), tr("待受ポート"),      tr("接続先ホスト"),
      tr("接続先ポート"), tr("FTP"),  tr("接続を許すユーザ")};
  for (int c = 0; c < kColumns; ++c) headers_[c] = new QLabel(headers[c], this);
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    Row& row = rows_[i];
    // Alt and the entry's number reach its row.
    row.enabled = new QCheckBox(QStringLiteral("&%1").arg(i), this);
    row.name = makeEdit(this, static_cast<int>(QB_TUNNELENTRY::kNameBytes));
    row.clientPort = makeEdit(this, 5);
    row.host = makeEdit(this, static_cast<int>(QB_TUNNELENTRY::kHostBytes));
    row.serverPort = makeEdit(this, 5);
    row.ftp = new QCheckBox(this);
    row.ftp->setAccessibleName(tr("FTP"));
    row.allow = makeEdit(this, static_cast<int>(QB_TUNNELENTRY::kAllowBytes));
    row.name->setPlaceholderText(QString::fromUtf8(QB_TUNNELENTRY::defaultName(i)));
    row.host->setPlaceholderText(QStringLiteral("localhost"));
  }
  ok_ = new CButton(tr("OK"), this);
  ok_->setDefault(true);
  cancel_ = new CButton(tr("ｷｬﾝｾﾙ"), this);
  layoutControls();
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this]() { reject(); });
}

// The template's places, where the style leaves room enough. A style with a larger check mark
// or more padding in a field (Adwaita) widens the column or heightens the rows; what lies to the
// right or below moves along.
void CEntriesDlg::layoutControls() {
  // A style sets its fields' text margins when it polishes them (Adwaita: 8 and 2 pixels).
  ensurePolished();
  ui::DialogUnits du(font());
  const Column columns[kColumns] = {kEnabled, kName, kClientPort, kHost, kServerPort, kFtp, kAllow};
  auto rowY = [](int i) { return kFirstRowY + kRowStep * i; };
  // What every row lacks, measured on each row's own template size.
  int extraRow = 0;
  int extraCheck = 0;
  int extraEnabled = 0;
  int extraFtpBox = 0;
  int extraPort[kColumns] = {};
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    const Row& row = rows_[i];
    QRect edit = du.rect(kName.x, rowY(i), kName.width, kRowHeight);
    extraRow =
        std::max(extraRow, editShortfall(row.name, edit.size(), QStringLiteral("Xg")).height());
    QSize check = du.rect(kEnabled.x, rowY(i) + 1, kEnabled.width, kCheckHeight).size();
    QSize lacks = checkShortfall(row.enabled, check);
    extraEnabled = std::max(extraEnabled, lacks.width());
    extraCheck = std::max(extraCheck, lacks.height());
    QSize box = du.rect(kFtp.x + 3, rowY(i) + 1, kFtpCheckWidth, kCheckHeight).size();
    lacks = checkShortfall(row.ftp, box);
    extraFtpBox = std::max(extraFtpBox, lacks.width());
    extraCheck = std::max(extraCheck, lacks.height());
    // A port field shows the longest port whole.
    for (auto [c, field] : {std::pair{2, row.clientPort}, std::pair{4, row.serverPort}}) {
      QRect port = du.rect(columns[c].x, rowY(i), columns[c].width, kRowHeight);
      port.setHeight(port.height() + extraRow);
      QSize lacksRoom = editShortfall(field, port.size(), QStringLiteral("65535"));
      extraPort[c] = std::max(extraPort[c], lacksRoom.width());
    }
  }
  // A check box stays within its row.
  extraCheck = std::min(extraCheck, extraRow + du.y(kRowHeight) - du.y(kCheckHeight));
  int extraWidth[kColumns] = {};
  extraWidth[0] = extraEnabled;
  extraWidth[2] = extraPort[2];
  extraWidth[4] = extraPort[4];
  // The box has the column's margins to grow into before the column must widen.
  int ftpMargins =
      du.rect(kFtp.x, 0, kFtp.width, 1).width() - du.rect(kFtp.x + 3, 0, kFtpCheckWidth, 1).width();
  extraWidth[5] = std::max(0, extraFtpBox - ftpMargins);
  int shiftOf[kColumns];
  int shift = 0;
  for (int c = 0; c < kColumns; ++c) {
    shiftOf[c] = shift;
    shift += extraWidth[c];
  }
  auto place = [&](QWidget* w, int c, QRect r, int extraHeight) {
    w->setGeometry(r.adjusted(shiftOf[c], 0, shiftOf[c] + extraWidth[c], extraHeight));
  };

  for (int c = 0; c < kColumns; ++c)
    place(headers_[c], c, du.rect(columns[c].x, kHeaderY, columns[c].width + 2, kHeaderHeight), 0);
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    Row& row = rows_[i];
    int down = extraRow * i;
    auto edit = [&](QLineEdit* w, int c) {
      place(w, c, du.rect(columns[c].x, rowY(i), columns[c].width, kRowHeight).translated(0, down),
            extraRow);
    };
    edit(row.name, 1);
    edit(row.clientPort, 2);
    edit(row.host, 3);
    edit(row.serverPort, 4);
    edit(row.allow, 6);
    int checkDown = down + (extraRow - extraCheck) / 2;
    place(row.enabled, 0,
          du.rect(kEnabled.x, rowY(i) + 1, kEnabled.width, kCheckHeight).translated(0, checkDown),
          extraCheck);
    QRect box = du.rect(kFtp.x + 3, rowY(i) + 1, kFtpCheckWidth, kCheckHeight)
                    .translated(shiftOf[5] + (extraWidth[5] - extraFtpBox) / 2, checkDown);
    row.ftp->setGeometry(box.adjusted(0, 0, extraFtpBox, extraCheck));
  }
  int down = extraRow * QB_TUNNELENTRY::kEntries;
  ok_->setGeometry(du.rect(7, kButtonsY, kButtonWidth, kButtonHeight).translated(0, down));
  cancel_->setGeometry(du.rect(kWidth - 7 - kButtonWidth, kButtonsY, kButtonWidth, kButtonHeight)
                           .translated(shift, down));
  QSize size = du.size(kWidth, kHeight);
  setFixedSize(size.width() + shift, size.height() + down);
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
    // Only a client listens on its entries' ports.
    if (settings_ == nullptr || settings_->getAppMode() != 1) continue;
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
