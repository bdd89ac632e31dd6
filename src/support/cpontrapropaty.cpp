/*
 * Builds the paths of the log's folder and state file, and keeps a pointer to the settings object
 * constructed last.
 */
#include "support/cpontrapropaty.h"

#include "platform/folders.h"

namespace {

CPontraPropaty* gInstance = nullptr;

}  // namespace

CPontraPropaty::CPontraPropaty() {
  workFolder_ = platform::stateFolder();
  logStateFile_ = workFolder_ + "/" + kLogStateFileName;
  gInstance = this;
}

CPontraPropaty::~CPontraPropaty() {
  // An older object destroyed late leaves a newer one registered.
  if (gInstance == this) gInstance = nullptr;
}

CPontraPropaty* CPontraPropaty::getInstance() {
  return gInstance;
}

const char* getEntryName(int entry) {
  static const char* const kNames[] = {"ＦＴＰ", "設定１", "設定２", "設定３", "設定４"};
  if (entry < 0 || entry > 4) return "";
  return kNames[entry];
}
