#include "ui/cserverdlg.h"

#include "engine/cpontrafortcpcom.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "ui/appinfo.h"

CServerDlg::CServerDlg() = default;

CServerDlg::~CServerDlg() = default;

void CServerDlg::setModeText() {
  statusBar().setServerMode(settings_ != nullptr ? settings_->getServerPort(0) : 0);
}

const char* CServerDlg::attachTraceFormat() const {
  return "CServerDlg::changeAttachStatus():notify from SkypeCom status chenge %d\n";
}

void CServerDlg::OnBconnect() {
  platform::trace("CServerDlg::OnBconnect()\n");
  if (settings_ == nullptr || engine_ == nullptr) return;
  if (openCaptionShown()) {
    if (ui::debugMode()) {
      openGate();
    } else {
      showMessage(tr("SERVERからの接続はできません"));
    }
  } else {
    closeGate();
  }
}

QString CServerDlg::tcpIndicatorName() const {
  return tr("サービスへのTCP接続");
}

QString CServerDlg::tcpIndicatorState() const {
  return tcpConnected_ ? tr("接続中") : tr("未接続");
}

void CServerDlg::OnBselect() {
  selectNext();
}

void CServerDlg::onTimer2() {
  if (engine_ == nullptr) return;
  sampleIndicators(false);
  setIndicatorTexts("C");
}
