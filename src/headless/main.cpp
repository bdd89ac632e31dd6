/*
 * Runs the windowless gateway and returns its exit status.
 */
#include "headless/qb_headlessapp.h"

int main(int argc, char** argv) {
  QB_HEADLESSAPP app;
  return app.run(argc, argv);
}
