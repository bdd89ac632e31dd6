// Renders every window of the program in its main states to PNG files, over a fake engine and
// Qt's offscreen platform:  pontra_screenshots [OUTDIR]   (default out/screenshots)
// With --icon FILE it writes the program's icon instead.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_engine.h"
#include "ui/appicon.h"
#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/cgatedlg.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"

namespace {

QString gOut;
int gFailures = 0;

void save(QWidget& widget, const char* name) {
  widget.show();
  QApplication::processEvents();
  QString path = gOut + "/" + name + ".png";
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.toUtf8().constData());
}

struct Window {
  std::unique_ptr<CMarloOneDlg> dialog;
  FakeEngine* engine = nullptr;
};

Window openWindow(int mode) {
  std::ofstream("PontraForCVS.ini")
      << "[SYSTEM]\nAPPMODE=" << mode << "\nSOUNDMODE=0\n[CLIENT]\nAUTOCONNECTUSER=alice\n";
  Window w;
  CMarloOneDlg::Options options;
  options.makeEngine = [&w]() {
    auto engine = std::make_unique<FakeEngine>();
    w.engine = engine.get();
    engine->addContact("alice", 2, 1);
    engine->addContact("bob", 2, 0);
    engine->addContact("carol", 1, 0);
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
  settle(w, 1);
  save(*w.dialog, (name + "_open").c_str());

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

  std::filesystem::current_path(old);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return gFailures == 0 ? 0 : 1;
}
