// Renders every window of the program in its main states to PNG files, over a fake engine and
// Qt's offscreen platform:  pontra_screenshots [OUTDIR]   (default out/screenshots)
// The set is rendered in the default style, then under Adwaita-Dark and a dark Fusion.
// With --icon FILE it writes the program's icon instead.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "fake_engine.h"
#include "ui/appicon.h"
#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/centriesdlg.h"
#include "ui/cgatedlg.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"
#include "ui/messagebox.h"

namespace {

QString gOut;
QString gPrefix;  // the style's name for the dark sets
int gFailures = 0;

void write(const QImage& image, const char* name) {
  QString path = gOut + "/" + gPrefix + name + ".png";
  if (!image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.toUtf8().constData());
}

void save(QWidget& widget, const char* name) {
  widget.show();
  QApplication::processEvents();
  write(widget.grab().toImage(), name);
}

// Windows as they lie on the screen, on a desktop-grey ground, the first one lowest.
void saveTogether(std::initializer_list<QWidget*> windows, const char* name) {
  QRect area;
  for (QWidget* w : windows) {
    w->show();
    QApplication::processEvents();
    area |= w->frameGeometry();
  }
  area.adjust(-16, -16, 16, 16);
  QImage canvas(area.size(), QImage::Format_RGB32);
  canvas.fill(QColor(60, 70, 80));
  QPainter painter(&canvas);
  for (QWidget* w : windows) {
    QRect frame = w->frameGeometry().translated(-area.topLeft());
    painter.fillRect(frame, QColor(30, 30, 30));  // the frame a window manager would draw
    painter.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
  }
  painter.end();
  write(canvas, name);
}

// Adwaita-Dark brings its own palette; Fusion gets the usual dark one.
bool applyStyle(const QString& name) {
  if (name == "fusion-dark") {
    QStyle* style = QStyleFactory::create("Fusion");
    if (style == nullptr) return false;
    QApplication::setStyle(style);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(53, 53, 53));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(35, 35, 35));
    dark.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    dark.setColor(QPalette::ToolTipBase, QColor(25, 25, 25));
    dark.setColor(QPalette::ToolTipText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(53, 53, 53));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::BrightText, Qt::red);
    dark.setColor(QPalette::Link, QColor(42, 130, 218));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, QColor(35, 35, 35));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, Qt::darkGray);
    dark.setColor(QPalette::Disabled, QPalette::WindowText, Qt::darkGray);
    dark.setColor(QPalette::Disabled, QPalette::Text, Qt::darkGray);
    QApplication::setPalette(dark);
    return true;
  }
  QStyle* style = QStyleFactory::create(name);
  if (style == nullptr) return false;
  QApplication::setStyle(style);
  QApplication::setPalette(style->standardPalette());
  return true;
}

struct Window {
  std::unique_ptr<CMarloOneDlg> dialog;
  FakeEngine* engine = nullptr;
};

Window openWindow(int mode, int attachStatus = 1, bool contacts = true) {
  std::ofstream("PontraForCVS.ini")
      << "[SYSTEM]\nAPPMODE=" << mode << "\nSOUNDMODE=0\n[CLIENT]\nAUTOCONNECTUSER=alice\n";
  Window w;
  CMarloOneDlg::Options options;
  options.makeEngine = [&w, attachStatus, contacts]() {
    auto engine = std::make_unique<FakeEngine>();
    engine->attachStatus = attachStatus;
    w.engine = engine.get();
    if (contacts) {
      engine->addContact("alice", 2, 1);
      engine->addContact("bob", 2, 0);
      engine->addContact("carol", 1, 0);
    }
    return engine;
  };
  options.startEngine = false;
  w.dialog = std::make_unique<CMarloOneDlg>(options);
  w.dialog->OnInitDialog();
  return w;
}

// Attach status, the selected contact and one sample of every timer.
void settle(Window& w, int attach) {
  w.engine->attachStatus = attach;
  w.dialog->notifyAttachStatusChange();
  w.dialog->notifyModelChange();
  CGateDlg* panel = w.dialog->panel();
  panel->onTimer1();
  panel->onTimer2();
}

void panels(int mode, const char* prefix) {
  std::string name(prefix);
  Window w = openWindow(mode);
  settle(w, 1);
  save(*w.dialog, (name + "_closed").c_str());

  w.engine->anyStream = 1;
  w.engine->tcpWaiting = 1;
  w.engine->tcpConnected = 1;
  w.engine->peerConnected = 1;
  w.dialog->notifyStreamChange();
  w.dialog->notifyTransferRate(0, 12500, 3400);
  w.engine->entryPeers[0] = {{"bob", 2, 2}};
  w.engine->entryPeers[1] = {{"bob", 1, 1}};
  settle(w, 1);
  save(*w.dialog, (name + "_open").c_str());
  w.engine->entryPeers[0].clear();
  w.engine->entryPeers[1].clear();

  w.engine->anyStream = 0;
  w.engine->tcpWaiting = 0;
  w.engine->tcpConnected = 0;
  w.engine->peerConnected = 0;
  w.dialog->notifyStreamChange();
  w.engine->selected = 1;  // online, not connectable: blue name
  settle(w, 2);
  save(*w.dialog, (name + "_led_blue").c_str());
  w.engine->selected = 2;
  settle(w, 0);
  save(*w.dialog, (name + "_led_red").c_str());
}

// At start with no messenger: the link is not attached from the first paint on.
void startWithoutMessenger() {
  Window w = openWindow(1, 0, false);
  save(*w.dialog, "start_no_messenger");
  w.dialog->panel()->onTimer1();
  w.dialog->panel()->onTimer2();
  save(*w.dialog, "start_no_messenger_tick");
}

// The property dialog as it opens from the status bar, over its own window.
void propatyOverWindow() {
  Window w = openWindow(1);
  settle(w, 1);
  w.dialog->show();
  ui::setModalRunner([&w](QDialog& dialog) {
    saveTogether({w.dialog.get(), &dialog}, "propaty_over_window");
    return static_cast<int>(QDialog::Rejected);
  });
  w.dialog->panel()->onPropaty();
  ui::setModalRunner({});
}

void statusMessages() {
  Window w = openWindow(1);
  settle(w, 1);
  w.dialog->panel()->statusLine().setMessage("STREAM切断を検出しました!");
  w.dialog->panel()->onTimer1();
  save(*w.dialog, "status_red");
  w.dialog->panel()->statusLine().setMessage("現在選択中のユーザは接続可能状態ではありません");
  w.dialog->panel()->onTimer1();
  save(*w.dialog, "status_message");
}

void dialogs() {
  for (int mode : {0, 1}) {
    Window w = openWindow(mode);
    w.dialog->settings().setAutoConnect(1);
    CPropatyDlg propaty;
    propaty.setSettings(&w.dialog->settings());
    propaty.setEngine(w.engine);
    propaty.OnInitDialog();
    save(propaty, mode == 0 ? "propaty_server" : "propaty_client");
  }
  for (int mode : {0, 1}) {
    Window w = openWindow(mode);
    QB_TUNNELENTRY git = w.dialog->settings().getEntry(1);
    git.setEnabled(1);
    git.setName("git");
    git.setClientPortText("19418");
    git.setServerPortText("9418");
    git.setAllow("alice, bob");
    w.dialog->settings().setEntry(git);
    CEntriesDlg entries;
    entries.setSettings(&w.dialog->settings());
    entries.OnInitDialog();
    save(entries, mode == 0 ? "entries_server" : "entries_client");
  }
  CAppModeDlg appMode;
  appMode.mode = 1;
  appMode.OnInitDialog();
  save(appMode, "appmode");
  CAboutDlg about;
  about.OnInitDialog();
  save(about, "about");
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--icon") {
    return ui::drawAppIcon().save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
  }
  gOut = QDir(QString::fromLocal8Bit(argc > 1 ? argv[1] : "out/screenshots")).absolutePath();
  QDir().mkpath(gOut);

  // The settings and the event log of the fake windows live in a folder of their own.
  std::filesystem::path work = std::filesystem::temp_directory_path() / "pontra-shots-XXXXXX";
  std::string pattern = work.string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(pattern);

  panels(1, "client");
  panels(0, "server");
  statusMessages();
  dialogs();
  startWithoutMessenger();
  propatyOverWindow();
  // The dark styles a desktop may bring.
  for (const char* style : {"Adwaita-Dark", "fusion-dark"}) {
    if (!applyStyle(QString::fromLatin1(style))) {
      std::fprintf(stderr, "style %s is not installed\n", style);
      ++gFailures;
      continue;
    }
    gPrefix = QString::fromLatin1(style).toLower() + "_";
    panels(1, "client");
    panels(0, "server");
    dialogs();
    propatyOverWindow();
  }

  std::filesystem::current_path(old);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return gFailures == 0 ? 0 : 1;
}
