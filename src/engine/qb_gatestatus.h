#pragma once
// The gateway's state as text (link, gate, contact, throughput), and the answer to the status
// query that other programs broadcast on the desktop. The main window and the windowless gateway
// both answer through this class, so their answers cannot differ. Window thread only.

#include <cstdint>
#include <string>

#include "platform/desktopbus.h"

class CPontraForTcpCom;
class CPontraPropaty;

class QB_GATESTATUS {
 public:
  // The registered message of the query; wParam is the window that wants the answer.
  static constexpr const char* kQueryMessageName = "PONTRASTATUS";
  // dwData of the copy-data answer.
  static constexpr std::uint64_t kAnswerNumber = 0x50535441;

  QB_GATESTATUS(CPontraForTcpCom& engine, CPontraPropaty& settings);

  // "key: value" lines, one per item, each ended by "\n".
  std::string text();
  // Why an open request would be refused now; "" when it would be carried out.
  std::string openRefusal();
  // When message is the query: posts text() as copy-data from ownWindow to the window in wParam
  // (never waiting for it) and returns 1; otherwise 0.
  int answerQuery(platform::WindowHandle ownWindow, std::uint32_t message, std::uint64_t wParam);

  static const char* attachStatusText(int status);

 private:
  std::string contactName();
  // One entry: name, ports, state, streams, connections per contact, throughput.
  std::string entryText(int index);

  CPontraForTcpCom& engine_;
  CPontraPropaty& settings_;
};
