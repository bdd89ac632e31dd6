/*
 * Callback interface for stream changes and transfer rates; its protected destructor prevents
 * deletion through it.
 */
#pragma once

class QB_A2AMODELLISTENER {
 public:
  virtual void notifyStreamChange() = 0;
  virtual void notifyTransferRate(int index, double sentBytes, double receivedBytes) = 0;

 protected:
  ~QB_A2AMODELLISTENER() = default;
};
