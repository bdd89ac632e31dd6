#pragma once
// The gate panel in server mode: the peer opens the gate; this side opens it only in debug
// mode or when another program asks.

#include "ui/cgatedlg.h"

class CServerDlg : public CGateDlg {
  Q_DECLARE_TR_FUNCTIONS(CServerDlg)

 public:
  CServerDlg();
  ~CServerDlg() override;

  void OnBconnect() override;
  void OnBselect() override;
  void onTimer2() override;
  void onTimer3() override {}

 protected:
  void setModeText() override;
  const char* attachTraceFormat() const override;
  bool tcpIndicatorOn() const override { return tcpConnected_; }
  QString tcpIndicatorName() const override;
  QString tcpIndicatorState() const override;
  bool usesTimer3() const override { return false; }
};
