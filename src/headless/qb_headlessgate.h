#pragma once
// The main window's part without a window: listens to the engine, applies the gate rules of the
// gate panels (automatic connection in client mode; server mode waits for the contact), answers
// the control messages and the status query on the desktop bus, and reports each change as one
// status line. Window thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/cpontrafortcpcom.h"
#include "platform/desktopbus.h"

class CPontraPropaty;

class QB_HEADLESSGATE final : public CPontraForTcpComListener {
 public:
  static constexpr std::uint32_t kQuitMessage = platform::WM_USER + 201;
  static constexpr std::uint32_t kOpenMessage = platform::WM_USER + 202;
  static constexpr std::uint32_t kCloseMessage = platform::WM_USER + 203;
  static constexpr std::uint32_t kSelectMessage = platform::WM_USER + 204;
  // Ticks of 100 ms: the client panel's automatic connection repeats after 600.
  static constexpr int kAutoConnectTicks = 600;
  // --open-when-connectable tries again after this many ticks when no stream came.
  static constexpr int kRetryTicks = 100;

  struct Options {
    std::string selectUser;            // --select: keep this contact selected
    bool openWhenConnectable = false;  // --open-when-connectable
  };
  using StatusSink = std::function<void(const std::string&)>;

  QB_HEADLESSGATE(CPontraPropaty& settings, CPontraForTcpCom& engine, Options options,
                  StatusSink status);

  void setWindow(platform::WindowHandle window) { window_ = window; }
  // Every 100 ms.
  void tick();
  // The procedure of the gateway's top-level window on the desktop bus.
  std::intptr_t windowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

  // CPontraForTcpComListener
  void notifyEventLog(const char* line) override {}
  void notifyAttachStatusChange() override;
  void notifyModelChange() override;
  void notifyStreamChange() override;
  void notifyTransferRate(int index, double sentBytes, double receivedBytes) override {}

  int gateOpen() const { return gateOpen_; }
  int autoConnectCountdown() const { return autoConnectCountdown_; }

 private:
  bool clientMode() const;
  bool autoConnectOn() const;
  void automaticConnection();
  void openWhenConnectable();
  void openGate();
  void selectNext();
  void connect(const char* why);
  std::string selectedName();

  CPontraPropaty& settings_;
  CPontraForTcpCom& engine_;
  Options options_;
  StatusSink status_;
  platform::WindowHandle window_ = 0;
  int lastAttachStatus_ = 0;
  std::string lastSelected_;
  int lastConnectable_ = -1;
  int gateOpen_ = 0;
  int autoConnectCountdown_ = 0;
  bool connectRequested_ = false;
  int ticksSinceRequest_ = 0;
};
