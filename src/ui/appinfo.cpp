/*
 * Keeps the process-wide debug flag, which is 0 until setDebugMode stores another value.
 */
#include "ui/appinfo.h"

namespace ui {

namespace {
int gDebugMode = 0;
}  // namespace

int debugMode() {
  return gDebugMode;
}

void setDebugMode(int on) {
  gDebugMode = on;
}

}  // namespace ui
