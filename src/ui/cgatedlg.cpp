#include "ui/cgatedlg.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <cstdio>

#include "engine/cpontrafortcpcom.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/qb_tunnelentry.h"
#include "tcp/soundnotifier.h"
#include "ui/cbutton.h"
#include "ui/cpropatydlg.h"
#include "ui/dialogunits.h"
#include "ui/fittext.h"
#include "ui/messagebox.h"

namespace {

void setColors(QWidget* widget, const QColor& text, const QColor& background) {
  QPalette palette = widget->palette();
  // The indicators are sampled every 500 ms: repaint only what changed.
  if (palette.color(QPalette::WindowText) == text && palette.color(QPalette::Window) == background)
    return;
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Window, background);
  widget->setPalette(palette);
  widget->update();
}

QLabel* makeStatic(QWidget* parent, const QString& text, Qt::Alignment alignment) {
  auto* label = new QLabel(text, parent);
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  label->setLineWidth(1);
  label->setAlignment(alignment | Qt::AlignVCenter);
  label->setAutoFillBackground(true);
  label->setTextFormat(Qt::PlainText);
  label->setMargin(0);
  label->setIndent(1);
  return label;
}

}  // namespace

CGateDlg::CGateDlg() {
  setFont(ui::dialogFont(9));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, backgroundColor());
  setPalette(palette);

  openButton_ = new CButton(QStringLiteral("open"), this);
  tcpIndicator_ = makeStatic(this, QStringLiteral("C"), Qt::AlignHCenter);
  peerIndicator_ = makeStatic(this, QStringLiteral("P"), Qt::AlignHCenter);
  selectButton_ = new CButton(QStringLiteral("select"), this);
  userName_ = makeStatic(this, QString(), Qt::AlignLeft);
  statusText_ = makeStatic(this, QStringLiteral("GATEは閉じています."), Qt::AlignLeft);
  statusBar_ = new CLogoDlg(this);
  layoutControls();
  ui::fitTexts(*this);

  QObject::connect(openButton_, &QPushButton::clicked, this, [this]() { OnBconnect(); });
  QObject::connect(selectButton_, &QPushButton::clicked, this, [this]() { OnBselect(); });
  QObject::connect(&timer1_, &QTimer::timeout, this, [this]() { onTimer1(); });
  QObject::connect(&timer2_, &QTimer::timeout, this, [this]() { onTimer2(); });
  QObject::connect(&timer3_, &QTimer::timeout, this, [this]() { onTimer3(); });
  hide();
}

CGateDlg::~CGateDlg() = default;

void CGateDlg::layoutControls() {
  ui::DialogUnits du(font());
  openButton_->setGeometry(du.rect(2, 13, 35, 13));
  tcpIndicator_->setGeometry(du.rect(46, 16, 10, 9));
  peerIndicator_->setGeometry(du.rect(57, 16, 10, 9));
  selectButton_->setGeometry(du.rect(72, 14, 22, 13));
  userName_->setGeometry(du.rect(97, 16, 87, 9));
  statusText_->setGeometry(du.rect(2, 29, 182, 9));
  resize(du.size(kTemplateWidth, kTemplateHeight));
}

void CGateDlg::createPanel(QWidget* parent) {
  setParent(parent);
  OnInitDialog();
  move(0, 0);
  show();
}

void CGateDlg::OnInitDialog() {
  statusBar_->addListener(this);
  setModeText();
  statusBar_->move(0, 0);
  statusBar_->resize(width(), statusBar_->templateSize().height());
  statusBar_->show();
  if (engine_ != nullptr) {
    // A panel made at start or after a mode switch shows the link and the contact as they are
    // now, not green and empty until the next report.
    msg_.attachStatus = engine_->getAttachStatus();
    showAttachStatus(msg_.attachStatus);
    updateSelectedUser();
  }
  applyColors();
  timer1_.start(500);
  timer2_.start(500);
  updateTimer3();
}

void CGateDlg::updateTimer3() {
  if (!usesTimer3()) {
    timer3_.stop();
  } else if (!timer3_.isActive()) {
    timer3_.start(100);
  }
}

void CGateDlg::destroyPanel() {
  timer1_.stop();
  timer2_.stop();
  timer3_.stop();
  statusBar_->hide();
}

bool CGateDlg::timersActive() const {
  return timer1_.isActive() && timer2_.isActive() && (timer3_.isActive() || !usesTimer3());
}

QWidget* CGateDlg::control(int id) const {
  switch (id) {
    case kOpenButton:
      return openButton_;
    case kTcpIndicator:
      return tcpIndicator_;
    case kPeerIndicator:
      return peerIndicator_;
    case kSelectButton:
      return selectButton_;
    case kUserName:
      return userName_;
    case kStatusLine:
      return statusText_;
    default:
      return nullptr;
  }
}

QString CGateDlg::controlText(int id) const {
  QWidget* widget = control(id);
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  return QString();
}

void CGateDlg::showMessage(const std::string& text) {
  msg_.setMessage(text);
}

void CGateDlg::onTimer1() {
  msg_.refresh();
  QString text = QString::fromStdString(msg_.getText());
  if (text != statusText_->text()) {
    statusText_->setText(text);
    applyColors();
  }
}

void CGateDlg::sampleIndicators(bool waiting) {
  tcpWaiting_ = tcpConnected_ = peerConnected_ = 0;
  if (engine_ == nullptr) return;
  if (engine_->getAttachStatus() == 1) {
    for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
      if (waiting && engine_->isTcpWaiting(i)) tcpWaiting_ = 1;
      if (engine_->isTcpConnected(i)) tcpConnected_ = 1;
      if (engine_->isPeerTcpConnected(i)) peerConnected_ = 1;
    }
  }
  statusBar_->setConnectionCount(engine_->getConnectionCount());
}

void CGateDlg::setIndicatorTexts(const char* tcpText) {
  tcpIndicator_->setText(QString::fromUtf8(tcpText));
  peerIndicator_->setText(QStringLiteral("P"));
  applyColors();
}

void CGateDlg::applyColors() {
  setColors(tcpIndicator_, textColor(), tcpIndicatorOn() ? onColor() : offColor());
  setColors(peerIndicator_, textColor(), peerConnected_ ? onColor() : offColor());
  QColor nameColor = selectedUserState_ == 2 ? QColor(0, 255, 0) : QColor(0, 0, 255);
  setColors(userName_, nameColor, offColor());
  // A "!" after the first character marks a warning.
  if (statusText_->text().indexOf(QLatin1Char('!'), 1) > 0) {
    setColors(statusText_, textColor(), warningColor());
  } else {
    setColors(statusText_, onColor(), offColor());
  }
}

void CGateDlg::openGate() {
  if (settings_ == nullptr || engine_ == nullptr) return;
  if (engine_->openGate() == 1) {
    showMessage("接続操作を行いました");
  } else {
    showMessage("現在選択中のユーザは接続可能状態ではありません");
  }
}

void CGateDlg::closeGate() {
  if (engine_ == nullptr) return;
  const QB_CONTACT* user = engine_->getSelectedUser();
  std::string name = user != nullptr ? user->name : "";
  engine_->closeGate();
  showMessage(name + "へのSKYPE STREAM切断操作を行いました");
}

void CGateDlg::selectNext() {
  if (!selectButton_->isEnabledTo(this)) {
    showMessage("現在ユーザ切り替えはできません。");
    return;
  }
  if (engine_ == nullptr) return;
  engine_->selectNextUser();
  SoundNotifier* sound = SoundNotifier::getInstance();
  if (engine_->isSelectedUserConnectable()) {
    sound->playContactConnectable();
  } else {
    sound->playContactNotConnectable();
  }
}

void CGateDlg::updateSelectedUser() {
  if (engine_ == nullptr) return;
  const QB_CONTACT* user = engine_->getSelectedUser();
  userName_->setText(user != nullptr ? QString::fromUtf8(user->name) : QString());
  int status = engine_->getSelectedUserStatus();
  if (status == 2) {
    selectedUserState_ = engine_->isSelectedUserConnectable() ? 2 : 1;
  } else {
    selectedUserState_ = 0;
  }
  applyColors();
}

void CGateDlg::changeAttachStatus(int status) {
  platform::trace(attachTraceFormat(), status);
  msg_.attachStatus = status;
  showAttachStatus(status);
}

void CGateDlg::showAttachStatus(int status) {
  CLed& led = statusBar_->led();
  switch (status) {
    case 0:
    case 3:
      led.setState(CLed::kRed);
      break;
    case 1:
      led.setState(CLed::kGreen);
      break;
    case 2:
      led.setState(CLed::kBlue);
      break;
    default:
      return;
  }
  led.update();
}

void CGateDlg::setGateState(int open) {
  msg_.gateOpen = open;
  bool isOpen = open == 1;
  openButton_->setText(isOpen ? QStringLiteral("close") : QStringLiteral("open"));
  selectButton_->setEnabled(!isOpen);
  statusBar_->propatyButton()->setEnabled(!isOpen);
}

void CGateDlg::setThroughput(double sent, double received) {
  msg_.sendRate = sent;
  msg_.receiveRate = received;
}

void CGateDlg::onPropaty() {
  // Owned by the main window: centred over it, no taskbar button of its own.
  CPropatyDlg dialog(window() != this ? window() : nullptr);
  dialog.setSettings(settings_);
  dialog.setEngine(engine_);
  if (dialog.DoModal() != QDialog::Accepted) return;
  if (settings_ != nullptr) SoundNotifier::getInstance()->enabled = settings_->getSoundMode();
  setModeText();
  if (timer1_.isActive()) updateTimer3();
}
