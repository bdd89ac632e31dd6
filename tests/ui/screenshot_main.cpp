// Renders every window of the program in its main states to PNG files, over a fake engine and
// Qt's offscreen platform:  pontra_screenshots [--locale LOCALE] [OUTDIR]
// (default out/screenshots, the language the environment's locale chooses). The set is rendered
// in the default style, then under Adwaita, Adwaita-Dark and a dark Fusion.
// With --icon FILE it writes the program's icon instead.
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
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
#include "platform/messages.h"
#include "ui/appicon.h"
#include "ui/appinfo.h"
#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/centriesdlg.h"
#include "ui/cgatedlg.h"
#include "ui/cmarloonedlg.h"
#include "ui/cpropatydlg.h"
#include "ui/language.h"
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

// Adwaita fades a button between enabled and disabled: a picture taken at once shows the fade's
// first step (a button just enabled still grey).
void settleAnimations() {
  if (!gPrefix.startsWith(QLatin1String("adwaita"))) return;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 300) {
    QApplication::processEvents();
    ::usleep(10000);
  }
}

void save(QWidget& widget, const char* name) {
  widget.show();
  QApplication::processEvents();
  settleAnimations();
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
  w.engine->openGate();  // kept from now on
  w.engine->notifyStreamChange();
  w.dialog->notifyTransferRate(0, 12500, 3400);
  w.engine->entryPeers[0] = {{"bob", 2, 2}};
  w.engine->entryPeers[1] = {{"bob", 1, 1}};
  settle(w, 1);
  save(*w.dialog, (name + "_open").c_str());
  w.engine->entryPeers[0].clear();
  w.engine->entryPeers[1].clear();

  // The far side went: the kept gate waits to open again.
  w.engine->anyStream = 0;
  w.engine->tcpWaiting = 0;
  w.engine->tcpConnected = 0;
  w.engine->peerConnected = 0;
  w.dialog->notifyTransferRate(0, 0, 0);
  w.engine->notifyStreamChange();
  settle(w, 1);
  save(*w.dialog, (name + "_waiting").c_str());
  w.engine->closeGate();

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

// The message boxes of the program, as they open over its window.
void messageBoxes() {
  Window w = openWindow(1);
  settle(w, 1);
  w.dialog->show();
  const QString caption = QString::fromUtf8(ui::kWindowTitle);
  struct Box {
    const char* name;
    const char* context;
    const char* text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
  };
  for (const Box& b : {
           Box{"box_quit", "CMarloOneDlg", "接続中ですが終了しますか？",
               QMessageBox::Yes | QMessageBox::No, QMessageBox::Question},
           Box{"box_mode_refused", "CMarloOneDlg", "接続中は変更できません.", QMessageBox::Ok,
               QMessageBox::NoIcon},
           Box{"box_second_start", "CMarloOneApp", "     既に起動されています.     ",
               QMessageBox::Ok, QMessageBox::NoIcon},
           Box{"box_no_contact", "CPropatyDlg", "自動接続先のユーザIDが設定されていません。",
               QMessageBox::Ok, QMessageBox::NoIcon},
       }) {
    QString text = QCoreApplication::translate(b.context, b.text);
    QString title = std::string(b.name) == "box_second_start"
                        ? QCoreApplication::translate("CMarloOneApp", "２重起動")
                        : caption;
    auto box = ui::makeMessageBox({w.dialog.get(), text, title, b.buttons, b.icon});
    save(*box, b.name);
  }
  auto failed = ui::makeMessageBox(
      {w.dialog.get(),
       QCoreApplication::translate(
           "SaveSettings", "設定を保存できませんでした。\n%1\n変更はこの実行の間だけ有効です。")
           .arg("/home/user/.config/pontra/PontraForCVS.ini is not replaced: it is read-only"),
       caption, QMessageBox::Ok, QMessageBox::Warning});
  save(*failed, "box_save_failed");
}

// The system-menu entries, opened with the right button.
void systemMenu() {
  Window w = openWindow(1);
  settle(w, 1);
  QMenu menu;
  menu.setFont(w.dialog->font());
  menu.addSeparator();
  for (QAction* action : w.dialog->systemMenuActions()) {
    menu.addAction(action);
    menu.addSeparator();
  }
  save(menu, "menu");
}

void statusMessages() {
  Window w = openWindow(1);
  settle(w, 1);
  w.dialog->panel()->statusLine().setMessage("STREAM切断を検出しました!");
  w.dialog->panel()->onTimer1();
  save(*w.dialog, "status_red");
  w.dialog->panel()->statusLine().setMessage(
      QCoreApplication::translate("CGateDlg", "現在選択中のユーザは接続可能状態ではありません")
          .toStdString());
  w.dialog->panel()->onTimer1();
  save(*w.dialog, "status_message");
  // A refused attach: the LED red, and the state text says so once the message is over.
  for (int i = 0; i < 7; ++i) w.dialog->panel()->onTimer1();
  settle(w, 3);
  save(*w.dialog, "status_refused");
  // The longest contact name, cut where its field ends.
  w.engine->addContact("a.contact.with.the.longest.name.a.name.can.hold.9", 2, 1);
  w.engine->selected = 3;
  w.dialog->panel()->closeGate();
  settle(w, 1);
  save(*w.dialog, "long_name");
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
  // A name that is no contact's: the warning line.
  {
    Window w = openWindow(1);
    w.dialog->settings().setAutoConnect(1);
    w.dialog->settings().setAutoConnectUser("al");
    CPropatyDlg propaty;
    propaty.setSettings(&w.dialog->settings());
    propaty.setEngine(w.engine);
    propaty.OnInitDialog();
    save(propaty, "propaty_warning");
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
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string locale;
  if (args.size() >= 2 && args[0] == "--locale") {
    locale = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // The language as the program chooses it for that locale (or for the environment's).
  platform::EnvLookup env = nullptr;
  if (!locale.empty())
    env = [&](const char* name) { return std::string(name) == "LANG" ? locale.c_str() : nullptr; };
  std::string language = platform::chooseLanguage(env);
  if (!ui::installTranslations(language, QString(PONTRA_SHARE_DIR) + "/pontra/translations")) {
    std::fprintf(stderr, "no translations for %s in %s\n", language.c_str(), PONTRA_SHARE_DIR);
    return 1;
  }
  platform::loadMessages(std::string(PONTRA_SHARE_DIR) + "/locale", language);
  std::fprintf(stderr, "language: %s\n", language.c_str());
  gOut = QDir(QString::fromLocal8Bit(args.empty() ? "out/screenshots" : args[0].c_str()))
             .absolutePath();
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
  messageBoxes();
  systemMenu();
  startWithoutMessenger();
  propatyOverWindow();
  // The styles a desktop may bring.
  for (const char* style : {"Adwaita", "Adwaita-Dark", "fusion-dark"}) {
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
