#include "ui/cmarloonedlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <algorithm>
#include <cstdlib>

#include "engine/cpontracom.h"
#include "engine/qb_gatestatus.h"
#include "platform/trace.h"
#include "tcp/soundnotifier.h"
#include "ui/accessible.h"
#include "ui/appicon.h"
#include "ui/appinfo.h"
#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/cclientdlg.h"
#include "ui/centriesdlg.h"
#include "ui/cserverdlg.h"
#include "ui/dialogunits.h"
#include "ui/messagebox.h"
#include "ui/savesettings.h"
#include "ui/windowclass.h"

CMarloOneDlg::CMarloOneDlg() : CMarloOneDlg(Options{}) {}

CMarloOneDlg::CMarloOneDlg(Options options)
    : options_(std::move(options)),
      engine_(options_.makeEngine ? options_.makeEngine() : std::make_unique<CPontraCom>()),
      icon_(ui::appIcon()) {
  ui::installAccessibleRoles();
  setFont(ui::dialogFont(9));
  // The program's only top-level window is a window (a normal one for the window manager and
  // the taskbar, a frame for assistive technology), though it runs modally as a dialog.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  resize(ui::DialogUnits(font()).size(187, 50));
}

// Does nothing after a finished DoModal(); it matters for a window destroyed without one.
CMarloOneDlg::~CMarloOneDlg() {
  OnDestroy();
}

void CMarloOneDlg::OnInitDialog() {
  modeAction_ = new QAction(tr(kModeEntry), this);
  QObject::connect(modeAction_, &QAction::triggered, this,
                   [this]() { OnSysCommand(kModeCommand); });
  entriesAction_ = new QAction(tr("トンネル設定(&T)..."), this);
  QObject::connect(entriesAction_, &QAction::triggered, this,
                   [this]() { OnSysCommand(kEntriesCommand); });
  aboutAction_ = new QAction(tr(kAboutEntry), this);
  QObject::connect(aboutAction_, &QAction::triggered, this,
                   [this]() { OnSysCommand(kAboutCommand); });
  menu_ = new QMenu(this);
  menu_->addSeparator();
  menu_->addAction(modeAction_);
  menu_->addAction(entriesAction_);
  menu_->addSeparator();
  menu_->addAction(aboutAction_);
  setWindowIcon(icon_);

  platform::DesktopBus& bus = platform::DesktopBus::instance();
  openMessage_ = bus.registerWindowMessage(ui::kOpenMessageName);
  raiseMessage_ = bus.registerWindowMessage(kRaiseMessageName);
  busWindow_ =
      bus.createWindow([this](platform::WindowHandle, std::uint32_t message, std::uint64_t wParam,
                              std::int64_t lParam) { return windowProc(message, wParam, lParam); },
                       true);

  settings_.load();
  createPanel();
  engine_->addListener(this);
  if (options_.startEngine) engine_->start(busWindow_);
  showEntryProblems();
  placeWindow();
  SoundNotifier* sound = SoundNotifier::getInstance();
  sound->setOwnerWindow(busWindow_);
  sound->enabled = settings_.getSoundMode();

  const char* screenshot = std::getenv("PONTRA_SCREENSHOT");
  if (screenshot != nullptr && screenshot[0] != '\0') {
    QString path = QString::fromLocal8Bit(screenshot);
    QObject::connect(&screenshotTimer_, &QTimer::timeout, this,
                     [this, path]() { saveScreenshot(path); });
    screenshotTimer_.start(1000);
  }
}

// Centres the window, then shifts it right and down by one step per slot, so that several gateways
// on one screen do not cover each other. Without a screen it stays where it is.
void CMarloOneDlg::placeWindow() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  std::string screenKey =
      QGuiApplication::platformName().toStdString() + ":" + screen->name().toStdString();
  // The display is part of the key because screens on different displays can share a name.
  if (const char* display = std::getenv("DISPLAY")) screenKey += std::string(":") + display;
  std::string folder =
      options_.placementDir.empty() ? WindowSlot::defaultFolder() : options_.placementDir;
  int slot = slot_.acquire(folder, screenKey);
  QRect area = screen->availableGeometry();
  QRect frame = frameGeometry();
  frame.moveCenter(area.center());
  // A title bar's height per place, wrapping round before the window leaves the screen.
  int step = ui::DialogUnits(font()).y(16);
  // Counts the steps that fit below the centred frame. With the area ending at 1079, the frame at
  // 599 and a step of 20, that is 480 / 20 + 1 = 25: slot 24 ends exactly at 1079 and slot 25 is
  // back in the centre. The outer max() keeps the % below from dividing by zero.
  int room = std::max(1, (area.bottom() - frame.bottom()) / std::max(1, step) + 1);
  frame.translate(step * (slot % room), step * (slot % room));
  move(frame.topLeft());
}

int CMarloOneDlg::saveScreenshot(const QString& path) {
  // QSaveFile writes to a temporary file and replaces the target on commit(), so a reader never
  // meets half a picture, and a failed save leaves the previous one.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return 0;
  if (!grab().save(&file, "PNG")) {
    file.cancelWriting();
    return 0;
  }
  return file.commit() ? 1 : 0;
}

int CMarloOneDlg::DoModal() {
  OnInitDialog();
  int result = exec();
  OnDestroy();
  return result;
}

// Runs its body once, whether DoModal() or the destructor comes first. The panel goes while the
// engine it points to is still alive.
void CMarloOneDlg::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  screenshotTimer_.stop();
  destroyPanel();
  slot_.release();
  SoundNotifier::releaseInstance();
  if (busWindow_ != 0) {
    platform::DesktopBus::instance().destroyWindow(busWindow_);
    busWindow_ = 0;
  }
}

QList<QAction*> CMarloOneDlg::systemMenuActions() const {
  QList<QAction*> actions;
  if (modeAction_ != nullptr) actions << modeAction_;
  if (entriesAction_ != nullptr) actions << entriesAction_;
  if (aboutAction_ != nullptr) actions << aboutAction_;
  return actions;
}

void CMarloOneDlg::contextMenuEvent(QContextMenuEvent* event) {
  if (menu_ == nullptr) return;
  // From the keyboard the menu opens at the control that has the focus, not at the pointer.
  QPoint at = event->globalPos();
  if (event->reason() == QContextMenuEvent::Keyboard) {
    QWidget* focus = focusWidget();
    at = focus != nullptr ? focus->mapToGlobal(focus->rect().center())
                          : mapToGlobal(rect().center());
  }
  if (!menu_->isVisible()) menu_->popup(at);
  event->accept();
}

void CMarloOneDlg::keyPressEvent(QKeyEvent* event) {
  // The keypad flag is masked out so that it does not spoil the exact comparisons below.
  Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  // A main window is not closed by Escape; the close box, Alt+F4 and the quit message close it.
  if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    event->accept();
    return;
  }
  bool menuKey = event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier;
  bool shiftF10 = event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier;
  if (menuKey || shiftF10) {
    // The Keyboard reason makes contextMenuEvent() work out the position itself, so the pointer
    // position passed here is not used.
    QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos(), modifiers);
    contextMenuEvent(&request);
    return;
  }
  QDialog::keyPressEvent(event);
}

// Mode 1 is the client, any other value the server. The result is null before the first
// createPanel() and after destroyPanel(), so callers test it.
CGateDlg* CMarloOneDlg::panel() {
  if (settings_.getAppMode() == 1) return clientPanel_;
  return serverPanel_;
}

void CMarloOneDlg::createPanel() {
  CGateDlg* created;
  if (settings_.getAppMode() == 1) {
    clientPanel_ = new CClientDlg();
    created = clientPanel_;
  } else {
    serverPanel_ = new CServerDlg();
    created = serverPanel_;
  }
  created->setSettings(&settings_);
  created->setEngine(engine_.get());
  created->createPanel(this);
  // The title, the role and the icon name tell a client window from a server window: the
  // taskbar shows the title.
  bool client = settings_.getAppMode() == 1;
  QString mode = client ? tr("Client") : tr("Server");
  setWindowTitle(QStringLiteral("%1 - %2").arg(QString::fromUtf8(ui::kWindowTitle), mode));
  setWindowRole(client ? QStringLiteral("client") : QStringLiteral("server"));
  setWindowIconText(QString::fromUtf8(ui::kWindowTitle) + QLatin1Char(' ') + mode);
  ui::setWindowInstanceName(*this, client ? "pontra-client" : "pontra-server");
  // The new panel shows the status already; only a change is reported to it later.
  lastAttachStatus_ = engine_->getAttachStatus();
  setFixedSize(created->size());
}

// Tests both pointers instead of the mode: on a mode change the settings already hold the new
// mode, and panel() would miss the old panel.
void CMarloOneDlg::destroyPanel() {
  if (clientPanel_ != nullptr) {
    clientPanel_->destroyPanel();
    delete clientPanel_;
    clientPanel_ = nullptr;
  }
  if (serverPanel_ != nullptr) {
    serverPanel_->destroyPanel();
    delete serverPanel_;
    serverPanel_ = nullptr;
  }
}

void CMarloOneDlg::OnSysCommand(int command) {
  switch (command & 0xFFF0) {
    case kAboutCommand: {
      CAboutDlg about(this);
      about.DoModal();
      break;
    }
    case kModeCommand: {
      if (engine_->hasAnyStream() == 1) {
        ui::messageBox(this, tr("接続中は変更できません."), QString::fromUtf8(ui::kWindowTitle));
        return;
      }
      CAppModeDlg dialog(this);
      int oldMode = settings_.getAppMode();
      dialog.mode = oldMode;
      if (dialog.DoModal() != QDialog::Accepted) return;
      settings_.setAppMode(dialog.mode);
      if (dialog.mode != oldMode) {
        destroyPanel();
        createPanel();
        // The other mode uses other keys of the entries (a server's HOST must resolve).
        engine_->applyEntries();
        showEntryProblems();
      }
      ui::saveSettings(this, &settings_);
      break;
    }
    case kEntriesCommand:
      editEntries();
      break;
    default:
      break;
  }
}

void CMarloOneDlg::editEntries() {
  if (engine_->hasAnyStream() == 1) {
    ui::messageBox(this, tr("接続中は変更できません."), QString::fromUtf8(ui::kWindowTitle));
    return;
  }
  CEntriesDlg dialog(this);
  dialog.setSettings(&settings_);
  if (dialog.DoModal() != QDialog::Accepted) return;
  engine_->applyEntries();
  if (CGateDlg* p = panel()) p->refreshModeText();
  showEntryProblems();
}

// An entry that stays off says so where the person looks: the status line, in red, for 3 s.
void CMarloOneDlg::showEntryProblems() {
  CGateDlg* p = panel();
  if (p == nullptr) return;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    if (settings_.getEntryProblem(i).empty()) continue;
    QString name = QString::fromStdString(settings_.getEntryDisplayName(i));
    p->statusLine().setMessage(tr("設定エラー! %1 は使いません").arg(name).toStdString());
    return;
  }
}

bool CMarloOneDlg::anyTcpConnected() {
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i)
    if (engine_->isTcpConnected(i) == 1) return true;
  return false;
}

std::intptr_t CMarloOneDlg::windowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t) {
  switch (message) {
    case kQuitMessage:
      closeConfirmed_ = 1;
      endModalDialogs();
      close();
      return 1;
    case kOpenMessage:
      if (CGateDlg* p = panel()) p->openGate();
      return 1;
    case kCloseMessage:
      if (CGateDlg* p = panel()) p->closeGate();
      return 1;
    case kSelectMessage:
      if (CGateDlg* p = panel()) p->OnBselect();
      return 1;
    default:
      if (message == raiseMessage_ && raiseMessage_ != 0) {
        raiseWindow();
        return 1;
      }
      // The status query of other programs, answered as the windowless gateway answers it.
      return QB_GATESTATUS(*engine_, settings_).answerQuery(busWindow_, message, wParam);
  }
}

void CMarloOneDlg::raiseWindow() {
  platform::trace("CMarloOneDlg: a second copy asked for the window\n");
  if (isMinimized()) showNormal();
  // A dialog or message box open over the window is what the person must answer first.
  QWidget* front = QApplication::activeModalWidget();
  if (front == nullptr || !front->isVisible()) front = this;
  raise();
  front->raise();
  front->activateWindow();
}

void CMarloOneDlg::endModalDialogs() {
  // A dialog or message box still open would hold the program after its window has closed.
  for (int i = 0; i < 16; ++i) {
    // Each pass ends the topmost dialog, so a message box over a dialog takes two. The window
    // itself runs under exec() and is modal too, hence the test against this. The limit of 16
    // keeps a dialog that reopens from holding the loop forever.
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog == this || !dialog->isVisible()) return;
    dialog->done(QDialog::Rejected);
  }
}

void CMarloOneDlg::reject() {
  // A reject from anywhere takes the close path with its question.
  close();
}

void CMarloOneDlg::closeEvent(QCloseEvent* event) {
  if (closeConfirmed_ == 0 && anyTcpConnected()) {
    QMessageBox::StandardButton answer =
        ui::messageBox(this, tr("接続中ですが終了しますか？"), QString::fromUtf8(ui::kWindowTitle),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Question);
    // A quit message that came while the question was open closes all the same.
    if (answer != QMessageBox::Yes && closeConfirmed_ == 0) {
      event->ignore();
      return;
    }
  }
  event->accept();
  QDialog::done(QDialog::Rejected);
}

// The engine may notify without a change; the panel hears only of a status that differs from the
// last one seen. createPanel() sets that starting value for each new panel.
void CMarloOneDlg::notifyAttachStatusChange() {
  int status = engine_->getAttachStatus();
  if (status != lastAttachStatus_) {
    if (CGateDlg* p = panel()) p->changeAttachStatus(status);
  }
  lastAttachStatus_ = status;
  platform::trace("notify from SkypeCom status chenge %d\n", status);
}

void CMarloOneDlg::notifyModelChange() {
  if (CGateDlg* p = panel()) p->updateSelectedUser();
}

// Sounds and the broadcast follow the edges only: the first stream to open plays link-up, further
// ones play nothing, and link-down comes when the last has closed. The panel gets the state on
// every call. Only client mode broadcasts.
void CMarloOneDlg::notifyStreamChange() {
  int open = engine_->hasAnyStream();
  if (gateWasOpen_ == 0 && open == 1) {
    gateWasOpen_ = 1;
    SoundNotifier::getInstance()->playLinkUp();
    if (settings_.getAppMode() == 1) {
      int result = platform::DesktopBus::instance().postToAllTopLevel(openMessage_, 2, 0);
      platform::trace("●<-broadcastMessage() to WindowOf ret=%d\n", result);
    }
  } else if (gateWasOpen_ == 1 && open == 0) {
    gateWasOpen_ = 0;
    SoundNotifier::getInstance()->playLinkDown();
  }
  if (CGateDlg* p = panel()) p->setGateState(open);
}

// The status line shows what every entry carries: the sum of their last reports.
void CMarloOneDlg::notifyTransferRate(int index, double sentBytes, double receivedBytes) {
  if (index < 0 || index >= QB_TUNNELENTRY::kEntries) return;
  sentRates_[index] = sentBytes;
  receivedRates_[index] = receivedBytes;
  double sent = 0;
  double received = 0;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    sent += sentRates_[i];
    received += receivedRates_[i];
  }
  if (CGateDlg* p = panel()) p->setThroughput(sent, received);
}
