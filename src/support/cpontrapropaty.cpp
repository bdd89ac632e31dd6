#include "support/cpontrapropaty.h"

#include "platform/folders.h"
#include "platform/messages.h"

namespace {

CPontraPropaty* gInstance = nullptr;

}  // namespace

CPontraPropaty::CPontraPropaty() {
  workFolder_ = platform::stateFolder();
  logStateFile_ = workFolder_ + "/" + kLogStateFileName;
  gInstance = this;
}

CPontraPropaty::~CPontraPropaty() {
  if (gInstance == this) gInstance = nullptr;
}

CPontraPropaty* CPontraPropaty::getInstance() {
  return gInstance;
}

const char* getEntryName(int entry) {
  static const char* const kNames[] = {N_("ＦＴＰ"), N_("設定１"), N_("設定２"), N_("設定３"),
                                       N_("設定４")};
  if (entry < 0 || entry > 4) return "";
  return platform::translate(kNames[entry]);
}
