#include "ui/caboutdlg.h"

#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <algorithm>

#include "ui/appicon.h"
#include "ui/appinfo.h"
#include "ui/cbutton.h"
#include "ui/clinklabel.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"
#include "ui/versiontext.h"

CAboutDlg::CAboutDlg(QWidget* parent) : CModalDlg(parent) {
  setWindowTitle(tr("PontraForCVSのﾊﾞｰｼﾞｮﾝ情報"));
  ui::DialogUnits du(font());
  icon_ = new QLabel(this);
  QRect iconRect = du.rect(11, 17, 20, 20);
  int side = std::min(iconRect.width(), iconRect.height());
  icon_->setPixmap(ui::appIcon().pixmap(side, side));
  icon_->setGeometry(iconRect.x(), iconRect.y(), side, side);
  version_ = new QLabel(QStringLiteral("PontraForCVS Version 1.0"), this);
  version_->setTextFormat(Qt::PlainText);
  version_->setGeometry(du.rect(40, 10, 119, 8));
  second_ = new QLabel(tr("ライセンス: GPL-3.0-or-later"), this);
  second_->setTextFormat(Qt::PlainText);
  second_->setGeometry(du.rect(40, 25, 119, 8));
  ok_ = new CButton(tr("OK"), this);
  ok_->setDefault(true);
  ok_->setGeometry(du.rect(178, 7, 50, 14));
  link_ = new CLinkLabel(
      QStringLiteral("<a href=\"%1\">%2</a>")
          .arg(QString::fromUtf8(ui::kHomePage), tr("Quilbrookホームページ").toHtmlEscaped()),
      this);
  link_->setGeometry(du.rect(42, 42, 162, 12));
  setFixedSize(du.size(235, 60));
  ui::fitTexts(*this);

  QObject::connect(ok_, &QPushButton::clicked, this, [this]() { OnOK(); });
  QObject::connect(link_, &QLabel::linkActivated, this,
                   [this](const QString&) { onLinkClicked(); });
}

CAboutDlg::~CAboutDlg() = default;

// Works on a copy and replaces every separator, so "1,0,2;7" gives the window title, a space and
// "1-0-2.7".
std::string CAboutDlg::makeVersionLine(const std::string& versionText) {
  std::string text = versionText;
  std::replace(text.begin(), text.end(), ',', '-');
  std::replace(text.begin(), text.end(), ';', '.');
  return std::string(ui::kWindowTitle) + " " + text;
}

void CAboutDlg::OnInitDialog() {
  version_->setText(QString::fromStdString(makeVersionLine(getVersionText())));
}

QString CAboutDlg::versionLine() const {
  return version_->text();
}

// Opens the shared constant and ignores the address the label's signal carries.
void CAboutDlg::onLinkClicked() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(ui::kHomePage)));
}
