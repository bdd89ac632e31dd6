#pragma once
// The status line of a gate panel: a transient message for six refreshes, otherwise the state
// of the messenger link or of the gate (with its throughput, or that it waits to reopen). Plain C++
// so that it can be tested without windows.

#include <string>

class CMsg {
 public:
  static constexpr int kMessageRefreshes = 6;

  CMsg() = default;
  virtual ~CMsg() = default;

  void setMessage(const std::string& text);
  void refresh();
  std::string getText() const { return displayText_; }

  // Written directly by the owning panel.
  int attachStatus = 0;
  int gateOpen = 0;
  // The closed gate opens again by itself once its contact is connectable.
  int gateReopening = 0;
  double sendRate = 0.0;     // bytes per second, application 0
  double receiveRate = 0.0;  // bytes per second, application 0

 private:
  std::string displayText_;
  std::string message_;
  int countdown_ = 0;
};
