#pragma once
// The gate panel in client mode: local programs connect to the listening port; the panel can
// connect to a configured contact by itself.

#include "ui/cgatedlg.h"

class CClientDlg : public CGateDlg {
  Q_DECLARE_TR_FUNCTIONS(CClientDlg)

 public:
  static constexpr int kAutoConnectTicks = 600;

  CClientDlg();
  ~CClientDlg() override;

  void OnBconnect() override;
  void OnBselect() override;
  void onTimer2() override;
  void onTimer3() override;

  int autoConnectCountdown() const { return autoConnectCountdown_; }

 protected:
  void setModeText() override;
  const char* attachTraceFormat() const override;
  bool tcpIndicatorOn() const override { return tcpWaiting_ || tcpConnected_; }
  QString tcpIndicatorName() const override;
  QString tcpIndicatorState() const override;
  // Only automatic connecting needs it.
  bool usesTimer3() const override;

 private:
  int autoConnectCountdown_ = 0;
};
