#include "ui/cgatedlg.h"

#include <QFontMetrics>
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

// A text cut where it leaves its field shows that it was cut.
QString fitted(const QLabel* label, const QString& text) {
  int room = label->contentsRect().width() - std::max(0, label->indent()) * 2;
  return QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, std::max(0, room));
}

// Sampled every 500 ms: only a change reaches the accessibility tree.
void describe(QWidget* widget, const QString& name, const QString& state) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
  if (widget->accessibleDescription() != state) widget->setAccessibleDescription(state);
  QString tip = state.isEmpty() ? name : name + QStringLiteral(": ") + state;
  if (widget->toolTip() != tip) widget->setToolTip(tip);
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

  //: The gate's button while the gate is closed.
  openButton_ = new CButton(tr("open"), this);
  tcpIndicator_ = makeStatic(this, QStringLiteral("C"), Qt::AlignHCenter);
  peerIndicator_ = makeStatic(this, QStringLiteral("P"), Qt::AlignHCenter);
  //: Steps to the next contact.
  selectButton_ = new CButton(tr("select"), this);
  userName_ = makeStatic(this, QString(), Qt::AlignLeft);
  statusText_ = makeStatic(this, QString(), Qt::AlignLeft);
  statusBar_ = new CLogoDlg(this);
  layoutControls();
  setStatusText(tr("GATEは閉じています."));
  ui::fitTexts(*this);
  statusText_->setAccessibleName(tr("状態"));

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

// Changing the parent hides a widget in Qt, so show comes last, after the contents are ready.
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
    // The indicators and the status line as they are, not the template's letter and text
    // until the first ticks.
    onTimer2();
  }
  onTimer1();
  applyColors();
  describeIndicators();
  timer1_.start(500);
  timer2_.start(500);
  updateTimer3();
}

// Can be called repeatedly: a timer already running is left alone, so its current interval is not
// restarted.
void CGateDlg::updateTimer3() {
  if (!usesTimer3()) {
    timer3_.stop();
  } else if (!timer3_.isActive()) {
    timer3_.start(100);
  }
}

// Deletes nothing; a later createPanel starts the timers again.
void CGateDlg::destroyPanel() {
  timer1_.stop();
  timer2_.stop();
  timer3_.stop();
  statusBar_->hide();
}

// A stopped third timer counts as correct when the panel does not need it.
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
  if (id == kStatusLine) return statusText_->text();
  QWidget* widget = control(id);
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  return QString();
}

void CGateDlg::showMessage(const QString& text) {
  msg_.setMessage(text.toStdString());
}

bool CGateDlg::openCaptionShown() const {
  return openButton_->text() == tr("open");
}

void CGateDlg::onTimer1() {
  msg_.refresh();
  QString text = QString::fromStdString(msg_.getText());
  if (text != statusFull_) {
    setStatusText(text);
    applyColors();
  }
}

void CGateDlg::setStatusText(const QString& text) {
  statusFull_ = text;
  statusText_->setText(fitted(statusText_, text));
  statusText_->setAccessibleDescription(text);
  statusText_->setToolTip(statusText_->text() != text ? text : QString());
}

void CGateDlg::setUserNameText(const QString& name) {
  userNameText_ = name;
  userName_->setText(fitted(userName_, name));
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
  // The keeping may end without a change of the streams (a close or another contact chosen
  // another way): the button follows within a tick.
  showGateState();
}

void CGateDlg::setIndicatorTexts(const char* tcpText) {
  tcpIndicator_->setText(QString::fromUtf8(tcpText));
  peerIndicator_->setText(QStringLiteral("P"));
  applyColors();
  describeIndicators();
}

void CGateDlg::describeIndicators() {
  QString local = tcpIndicatorState();
  //: A local indicator's state while the gate is shut and opens again by itself.
  if (gateWaits_) local = tr("%1(開き直し待ち)").arg(local);
  describe(tcpIndicator_, tcpIndicatorName(), local);
  describe(peerIndicator_, tr("相手側のTCP接続"), peerConnected_ ? tr("接続中") : tr("未接続"));
  QString state;
  if (userNameText_.isEmpty()) {
    state = tr("ユーザなし");
  } else if (selectedUserState_ == 2) {
    state = tr("接続可能");
  } else if (selectedUserState_ == 1) {
    state = tr("オンライン、接続不可");
  } else {
    state = tr("オフライン");
  }
  // The whole name, which the field may have cut, with its state.
  QString described =
      userNameText_.isEmpty() ? state : userNameText_ + QStringLiteral(": ") + state;
  describe(userName_, tr("選択中のユーザ"), described);
  if (userName_->toolTip() != described) userName_->setToolTip(described);
}

void CGateDlg::applyColors() {
  setColors(tcpIndicator_, textColor(), tcpIndicatorOn() ? onColor() : offColor());
  setColors(peerIndicator_, textColor(), peerConnected_ ? onColor() : offColor());
  QColor nameColor = selectedUserState_ == 2 ? QColor(0, 255, 0) : QColor(0, 0, 255);
  setColors(userName_, nameColor, offColor());
  // A "!" after the first character marks a warning.
  if (statusFull_.indexOf(QLatin1Char('!'), 1) > 0) {
    setColors(statusText_, textColor(), warningColor());
  } else {
    setColors(statusText_, onColor(), offColor());
  }
}

void CGateDlg::openGate() {
  if (settings_ == nullptr || engine_ == nullptr) return;
  if (engine_->openGate() == 1) {
    showMessage(tr("接続操作を行いました"));
  } else {
    showMessage(tr("現在選択中のユーザは接続可能状態ではありません"));
  }
  showGateState();
}

void CGateDlg::closeGate() {
  if (engine_ == nullptr) return;
  const QB_CONTACT* user = engine_->getSelectedUser();
  QString name = user != nullptr ? QString::fromUtf8(user->name) : QString();
  engine_->closeGate();
  showMessage(tr("%1へのSKYPE STREAM切断操作を行いました").arg(name));
  // A gate that waited to reopen stays closed now: no stream change tells the panel so.
  showGateState();
}

void CGateDlg::selectNext() {
  if (!selectButton_->isEnabledTo(this)) {
    showMessage(tr("現在ユーザ切り替えはできません。"));
    return;
  }
  if (engine_ == nullptr) return;
  engine_->selectNextUser();
  showGateState();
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
  setUserNameText(user != nullptr ? QString::fromUtf8(user->name) : QString());
  int status = engine_->getSelectedUserStatus();
  if (status == 2) {
    selectedUserState_ = engine_->isSelectedUserConnectable() ? 2 : 1;
  } else {
    selectedUserState_ = 0;
  }
  applyColors();
  describeIndicators();
}

void CGateDlg::changeAttachStatus(int status) {
  // The format comes from the mode panel and must take exactly one int.
  platform::trace(attachTraceFormat(), status);
  msg_.attachStatus = status;
  showAttachStatus(status);
}

void CGateDlg::showAttachStatus(int status) {
  CLed& led = statusBar_->led();
  QString state;
  switch (status) {
    case 0:
      led.setState(CLed::kRed);
      state = tr("未接続", "link");
      break;
    case 3:
      // Red as for "not attached"; the words tell the two apart.
      led.setState(CLed::kRed);
      state = tr("拒否されました");
      break;
    case 1:
      led.setState(CLed::kGreen);
      state = tr("接続済み");
      break;
    case 2:
      led.setState(CLed::kBlue);
      state = tr("認証中");
      break;
    default:
      return;
  }
  led.describe(tr("通信ドライバとの接続"), state);
  led.update();
}

void CGateDlg::setGateState(int open) {
  msg_.gateOpen = open;
  showGateState();
}

void CGateDlg::showGateState() {
  bool isOpen = msg_.gateOpen == 1;
  bool waits = !isOpen && engine_ != nullptr && engine_->gateKeeper().isReopening() == 1;
  msg_.gateReopening = waits ? 1 : 0;
  //: The gate's button while the gate is open, or shut and waiting to open again by itself.
  QString caption = isOpen || waits ? tr("close") : tr("open");
  if (openButton_->text() != caption) openButton_->setText(caption);
  // A gate that waits is closed: the contact may still be changed, which ends the waiting.
  selectButton_->setEnabled(!isOpen);
  statusBar_->propatyButton()->setEnabled(!isOpen);
  QString what =
      waits ? tr("接続可能になりしだいGATEを開き直します。押すと閉じたままになります") : QString();
  if (openButton_->accessibleDescription() != what) {
    openButton_->setAccessibleDescription(what);
    openButton_->setToolTip(what);
  }
  if (waits != gateWaits_) {
    gateWaits_ = waits;
    describeIndicators();
  }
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
  // Anything but acceptance leaves the sound, mode text and timers as they were.
  if (dialog.DoModal() != QDialog::Accepted) return;
  if (settings_ != nullptr) SoundNotifier::getInstance()->enabled = settings_->getSoundMode();
  setModeText();
  // The settings may have switched automatic connecting on or off. The check on timer1_ keeps a
  // panel that destroyPanel has stopped from getting its third timer running again.
  if (timer1_.isActive()) updateTimer3();
}
