#include "ui/clogodlg.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QUrl>

#include "ui/appinfo.h"
#include "ui/cbutton.h"
#include "ui/clinklabel.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"

CLogoDlg::CLogoDlg(QWidget* parent) : QWidget(parent) {
  setFont(ui::dialogFont(8));
  //: Opens the property dialog.
  propaty_ = new CButton(tr("propaty"), this);
  mode_ = new QLabel(QStringLiteral("Static"), this);
  mode_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  link_ = new CLinkLabel(QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                             .arg(QString::fromUtf8(ui::kHomePage), linkColor().name(),
                                  tr("Powered By Quilbrook").toHtmlEscaped()),
                         this);
  // The bar's own colours are light: its texts set dark colours of their own, whatever the
  // desktop's palette says (the link's is in its text: rich text takes the application's link
  // colour when it is parsed, not the label's).
  QPalette palette = mode_->palette();
  palette.setColor(QPalette::WindowText, textColor());
  mode_->setPalette(palette);
  led_ = new CLed(this);
  led_->setCellColor(ledCellColor());
  resize(templateSize());

  QObject::connect(propaty_, &QPushButton::clicked, this, [this]() { onPropatyClicked(); });
  QObject::connect(link_, &QLabel::linkActivated, this,
                   [this](const QString&) { onLinkClicked(); });
}

CLogoDlg::~CLogoDlg() = default;

void CLogoDlg::resizeEvent(QResizeEvent*) {
  layoutControls();
}

void CLogoDlg::layoutControls() {
  ui::DialogUnits du(font());
  // The panel gives the bar its own width; where the substitute font's wider Latin letters make
  // the template wider than that, the columns shrink so that the LED stays inside.
  double scale = 1.0;
  int full = du.x(kTemplateWidth);
  if (width() > 0 && width() < full) scale = static_cast<double>(width()) / full;
  auto place = [&](QWidget* widget, int x, int y, int w, int h) {
    QRect r = du.rect(x, y, w, h);
    int left = static_cast<int>(r.left() * scale + 0.5);
    int right = static_cast<int>((r.left() + r.width()) * scale + 0.5);
    widget->setGeometry(left, r.top(), right - left, r.height());
  };
  place(propaty_, 2, 1, 46, 11);
  place(mode_, 50, 2, 57, 10);
  place(link_, 108, 2, 84, 10);
  place(led_, 195, 3, 15, 8);
  ui::fitTexts(*this);
}

QSize CLogoDlg::templateSize() const {
  return ui::DialogUnits(font()).size(kTemplateWidth, kTemplateHeight);
}

void CLogoDlg::setModeText(const QString& text) {
  baseModeText_ = text;
  showModeText();
}

void CLogoDlg::setConnectionCount(int connections) {
  if (connections == connections_) return;
  connections_ = connections;
  showModeText();
}

// The bar has no room for more than the mode and one figure: while connections run, their
// count takes the port's place.
void CLogoDlg::showModeText() {
  modeText_ = baseModeText_;
  if (connections_ > 0) {
    modeText_ = (clientMode_ ? QStringLiteral("Client ") : QStringLiteral("Server ")) +
                tr("接続%1").arg(connections_);
  }
  if (mode_->text() != modeText_) mode_->setText(modeText_);
}

void CLogoDlg::setClientMode(int port) {
  clientMode_ = 1;
  setModeText(tr("Client [%1]").arg(port));
}

void CLogoDlg::setServerMode(int port) {
  clientMode_ = 0;
  setModeText(tr("Server [%1]").arg(port));
}

void CLogoDlg::onPropatyClicked() {
  for (CLogoDlgListener* listener : listeners_) listener->onPropaty();
}

void CLogoDlg::onLinkClicked() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(ui::kHomePage)));
}

void CLogoDlg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = rect();
  painter.fillRect(area, backgroundColor());
  painter.setPen(QPen(Qt::white, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(area.adjusted(0, 0, -1, -1));
}
