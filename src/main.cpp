/*
 * Hands the command line to CMarloOneApp and exits with its result.
 */
#include "ui/cmarlooneapp.h"

int main(int argc, char** argv) {
  CMarloOneApp app;
  return app.run(argc, argv);
}
