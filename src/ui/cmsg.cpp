#include "ui/cmsg.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

std::string shown(const char* text) {
  return QCoreApplication::translate("CMsg", text).toStdString();
}

}  // namespace

void CMsg::setMessage(const std::string& text) {
  countdown_ = kMessageRefreshes;
  message_ = text;
  displayText_ = text;
}

void CMsg::refresh() {
  if (countdown_ > 0) {
    displayText_ = message_;
    --countdown_;
    return;
  }
  switch (attachStatus) {
    case 0:
      displayText_ = shown(QT_TRANSLATE_NOOP("CMsg", "通信ドライバと未接続"));
      break;
    case 2:
      displayText_ = shown(QT_TRANSLATE_NOOP("CMsg", "通信ドライバと認証中"));
      break;
    case 3:
      //: Attach status 3: the messenger refused the program.
      displayText_ = shown(QT_TRANSLATE_NOOP("CMsg", "通信ドライバと切断中"));
      break;
    case 1:
      if (gateOpen == 0 && gateReopening != 0) {
        //: The gate shut by itself and opens again once the contact is connectable.
        displayText_ = shown(QT_TRANSLATE_NOOP("CMsg", "Gateは閉じています(開き直し待ち)"));
      } else if (gateOpen == 0) {
        displayText_ = shown(QT_TRANSLATE_NOOP("CMsg", "Gateは閉じています"));
      } else {
        std::string open = shown(QT_TRANSLATE_NOOP("CMsg", "Gateは開いています"));
        double s = sendRate / 1000.0;
        double r = receiveRate / 1000.0;
        if (s > 0 || r > 0) {
          char text[160];
          std::snprintf(text, sizeof text, "%s S:%.1f,R:%.1f [KB/S]", open.c_str(), s, r);
          displayText_ = text;
        } else {
          displayText_ = open;
        }
      }
      break;
    default:
      break;  // 4 and 0x8001 keep the last text
  }
}
