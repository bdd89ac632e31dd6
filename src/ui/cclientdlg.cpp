#include "ui/cclientdlg.h"

#include "engine/cpontrafortcpcom.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"

CClientDlg::CClientDlg() = default;

CClientDlg::~CClientDlg() = default;

void CClientDlg::setModeText() {
  statusBar().setClientMode(settings_ != nullptr ? settings_->getClientPort(0) : 0);
}

const char* CClientDlg::attachTraceFormat() const {
  return "CClientDlg::changeAttachStatus():notify from SkypeCom status chenge %d\n";
}

void CClientDlg::OnBconnect() {
  platform::trace("CPontraForTcpDlg::OnBconnect()\n");
  if (settings_ == nullptr || engine_ == nullptr) return;
  if (openCaptionShown()) {
    openGate();
  } else {
    closeGate();
  }
}

void CClientDlg::OnBselect() {
  platform::trace("CPontraForTcpDlg::OnBconnect()\n");
  if (settings_ != nullptr && settings_->getAutoConnect()) {
    showMessage(tr("自動接続モードです。ユーザの切り替えはできません。"));
    return;
  }
  selectNext();
}

void CClientDlg::onTimer2() {
  if (engine_ == nullptr) return;
  sampleIndicators(true);
  setIndicatorTexts(tcpConnected_ ? "C" : "L");
}

QString CClientDlg::tcpIndicatorName() const {
  return tr("ローカルのTCP接続");
}

QString CClientDlg::tcpIndicatorState() const {
  if (tcpConnected_) return tr("接続中");
  return tcpWaiting_ ? tr("待ち受け中") : tr("待ち受けていません");
}

bool CClientDlg::usesTimer3() const {
  return settings_ != nullptr && settings_->getAutoConnect() != 0;
}

void CClientDlg::onTimer3() {
  if (settings_ == nullptr || engine_ == nullptr) return;
  if (engine_->getAttachStatus() != 1 || !settings_->getAutoConnect()) return;
  std::string user = settings_->getAutoConnectUser();
  if (user.empty()) return;
  engine_->selectUserByName(user.c_str());
  if (!engine_->isSelectedUserConnectable()) return;
  if (autoConnectCountdown_ == 0) {
    autoConnectCountdown_ = kAutoConnectTicks;
    engine_->openGate();
    showMessage(tr("STREAM接続操作を行いました(自動)"));
  } else {
    --autoConnectCountdown_;
  }
}
