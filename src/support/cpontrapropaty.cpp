#include "support/cpontrapropaty.h"

#include "platform/folders.h"
#include "support/qb_tunnelentry.h"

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

std::string CPontraPropaty::getEntryDisplayName(int entry) {
  return QB_TUNNELENTRY::defaultName(entry);
}

const char* getEntryName(int entry) {
  if (entry < 0 || entry >= QB_TUNNELENTRY::kEntries) return "";
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings == nullptr) return QB_TUNNELENTRY::defaultName(entry);
  static std::string names[QB_TUNNELENTRY::kEntries];
  names[entry] = settings->getEntryDisplayName(entry);
  return names[entry].c_str();
}
