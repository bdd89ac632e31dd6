#pragma once
// The main window: owns the settings and the engine, hosts the gate panel of the current mode,
// turns the engine's news into panel calls and sounds, and answers the four control messages
// that other programs post on the desktop bus.

#include <QCoreApplication>
#include <QDialog>
#include <QIcon>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/cpontrafortcpcom.h"
#include "platform/desktopbus.h"
#include "support/cpropaty.h"
#include "ui/windowslot.h"

class CClientDlg;
class CServerDlg;
class CGateDlg;
class QMenu;

class CMarloOneDlg : public QDialog, public CPontraForTcpComListener {
  Q_DECLARE_TR_FUNCTIONS(CMarloOneDlg)

 public:
  static constexpr std::uint32_t kQuitMessage = platform::WM_USER + 201;
  static constexpr std::uint32_t kOpenMessage = platform::WM_USER + 202;
  static constexpr std::uint32_t kCloseMessage = platform::WM_USER + 203;
  static constexpr std::uint32_t kSelectMessage = platform::WM_USER + 204;
  static constexpr int kAboutCommand = 0x10;
  static constexpr int kModeCommand = 0x20;
  static constexpr int kEntriesCommand = 0x30;
  static constexpr const char* kAboutEntry =
      QT_TRANSLATE_NOOP("CMarloOneDlg", "MarloForCVS Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&A)...");
  static constexpr const char* kModeEntry =
      QT_TRANSLATE_NOOP("CMarloOneDlg", "動作モード(Server/Client)の選択(&M)...");
  // Posted to every top-level window by a second copy started on the same desktop: the running
  // window comes to the front.
  static constexpr const char* kRaiseMessageName = "PONTRARAISE";

  struct Options {
    // Builds the engine after the settings exist; empty: the real engine.
    std::function<std::unique_ptr<CPontraForTcpCom>()> makeEngine;
    // Tests with a fake engine keep the real link, models and timers out.
    bool startEngine = true;
    // Where the places on the screen are held; empty: WindowSlot::defaultFolder().
    std::string placementDir;
  };

  CMarloOneDlg();
  explicit CMarloOneDlg(Options options);
  ~CMarloOneDlg() override;

  void OnInitDialog();
  // Initialises and runs the window until it closes; the dialog result.
  int DoModal();
  void OnSysCommand(int command);
  // The procedure of the window on the desktop bus.
  std::intptr_t windowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

  // CPontraForTcpComListener
  void notifyEventLog(const char* line) override {}
  void notifyAttachStatusChange() override;
  void notifyModelChange() override;
  void notifyStreamChange() override;
  void notifyTransferRate(int index, double sentBytes, double receivedBytes) override;

  // The panel of the current mode, or nullptr.
  CGateDlg* panel();
  CClientDlg* clientPanel() const { return clientPanel_; }
  CServerDlg* serverPanel() const { return serverPanel_; }
  CPropaty& settings() { return settings_; }
  CPontraForTcpCom& engine() { return *engine_; }
  platform::WindowHandle busWindow() const { return busWindow_; }
  std::uint32_t openMessage() const { return openMessage_; }
  // Shows the window in front, restored if it was minimised (the second copy's request).
  void raiseWindow();
  int gateWasOpen() const { return gateWasOpen_; }
  QList<QAction*> systemMenuActions() const;
  // Writes the window's picture to path (PNG, replaced whole); 1 on success.
  int saveScreenshot(const QString& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

 private:
  void createPanel();
  void destroyPanel();
  void OnDestroy();
  void endModalDialogs();
  // Centred on the screen, moved down and right by the window's place among the copies there.
  void placeWindow();
  void editEntries();
  void showEntryProblems();
  // A local connection of any entry is up.
  bool anyTcpConnected();

  Options options_;
  CPropaty settings_;
  std::unique_ptr<CPontraForTcpCom> engine_;
  QIcon icon_;
  std::uint32_t openMessage_ = 0;
  std::uint32_t raiseMessage_ = 0;
  CClientDlg* clientPanel_ = nullptr;
  CServerDlg* serverPanel_ = nullptr;
  int lastAttachStatus_ = 0;
  int closeConfirmed_ = 0;
  int gateWasOpen_ = 0;
  platform::WindowHandle busWindow_ = 0;
  bool destroyed_ = false;
  QAction* modeAction_ = nullptr;
  QAction* entriesAction_ = nullptr;
  double sentRates_[5] = {};
  double receivedRates_[5] = {};
  QAction* aboutAction_ = nullptr;
  // The system-menu entries, opened by the right button, the Menu key and Shift+F10.
  QMenu* menu_ = nullptr;
  // PONTRA_SCREENSHOT=FILE: the picture is rewritten every second, for runs without a display.
  QTimer screenshotTimer_;
  WindowSlot slot_;
};
