#include "support/cpontrapropaty.h"

#include <filesystem>
#include <system_error>

namespace {

CPontraPropaty* gInstance = nullptr;

}  // namespace

CPontraPropaty::CPontraPropaty() {
  std::error_code error;
  workFolder_ = std::filesystem::current_path(error).string();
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
  static const char* const kNames[] = {"ＦＴＰ", "設定１", "設定２", "設定３", "設定４"};
  if (entry < 0 || entry > 4) return "";
  return kNames[entry];
}
