/*
 * Interface through which an application announces stream changes and transferred bytes.
 */
#pragma once

class QB_SKYPEAPPLICATIONLISTENER {
 public:
  virtual void notifyStreamChange() = 0;
  virtual void notifyTransferRate(int index, double sentBytes, double receivedBytes) = 0;

 protected:
  ~QB_SKYPEAPPLICATIONLISTENER() = default;
};
