#pragma once
// Ground for the stream, application, model and engine tests: settings with adjustable values,
// a recorder of the commands sent to the messenger, a recorder of event-log lines, a TCP manager
// whose endpoints the test puts in place, and packet/hex helpers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ap2ap/skypecommand.h"
#include "platform/sockerr.h"
#include "platform/trace.h"
#include "support/cpontrapropaty.h"
#include "support/qb_eventlog.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "wire/hextext.h"
#include "wire/packet.h"

namespace tunneltest {

class FakeSettings : public CPontraPropaty {
 public:
  int getEnableUser() override { return enableUser; }
  void setEnableUser(int value) override { enableUser = value; }
  int isEntryEnabled(int entry) override { return entry == 0 ? entryEnabled : otherEntries; }
  int getClientPort(int) override { return clientPort; }
  int getAppMode() override { return appMode; }
  void setAppMode(int mode) override { appMode = mode; }
  std::string getHost(int) override { return host; }
  int getServerPort(int) override { return serverPort; }
  int getAutoConnect() override { return 0; }
  void setAutoConnect(int) override {}
  std::string getAutoConnectUser() override { return ""; }
  void setAutoConnectUser(const char*) override {}
  void setSoundMode(int) override {}
  int getSoundMode() override { return 0; }
  int getAllowManyPeers() override { return allowManyPeers; }
  std::string getFtpApplicationName() override { return ftpName; }
  int getPacketsPerTick() override { return packetsPerTick; }
  int isEntryFtp(int entry) override { return entry == ftpEntry ? 1 : 0; }
  std::string getEntryAllow(int) override { return allow; }
  int getMaxConnections() override { return maxConnections; }
  std::string getEntryProblem(int entry) override {
    for (const auto& [index, why] : unusable)
      if (index == entry) return why;
    return "";
  }
  void setEntryUnusable(int entry, const std::string& why) override {
    unusable.emplace_back(entry, why);
  }

  int enableUser = 0;
  int entryEnabled = 1;
  int otherEntries = 0;  // entries 1 to 4, as a file without their sections has them
  int clientPort = 2401;
  int appMode = 0;  // server mode: managers never listen on their own
  std::string host = "localhost";
  int serverPort = 2401;
  int allowManyPeers = 0;
  std::string ftpName;
  int packetsPerTick = 1;
  int ftpEntry = -1;
  std::string allow;
  int maxConnections = 1;
  std::vector<std::pair<int, std::string>> unusable;
};

class CommandRecorder {
 public:
  CommandRecorder() {
    ap2ap::setCommandSink([this](const char* text) {
      commands.emplace_back(text);
      return result;
    });
    // Posted commands are commands too; posts says which went without waiting.
    ap2ap::setPostSink([this](const char* text) {
      commands.emplace_back(text);
      posts.emplace_back(text);
      return result;
    });
  }
  ~CommandRecorder() {
    ap2ap::setCommandSink(nullptr);
    ap2ap::setPostSink(nullptr);
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : commands)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> commands;
  std::vector<std::string> posts;
  int result = 1;
};

class EventLogRecorder : public QB_EVENTLOGLISTENER {
 public:
  void notifyEventLog(const char* line) override { lines.emplace_back(line); }
  // Lines whose text (after the time stamp and the tag) equals text.
  int count(const std::string& tag, const std::string& text) const {
    int n = 0;
    std::string tail = ":" + tag + ":" + text;
    for (const auto& l : lines)
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

// A manager whose endpoints the test creates; it records the calls the model makes.
class TestManager : public QB_TCPMANAGER {
 public:
  TestManager() : QB_TCPMANAGER(2401) {}
  QB_SOCKETTCP* addMain() { return mainSocket_ = new QB_SOCKETTCP(); }
  QB_SOCKETTCP* addLink() {
    dataLinkSocket_ = new QB_SOCKETTCP();
    dataLinkSocket_->setMainLink(0);
    return dataLinkSocket_;
  }
  int notifyTcpConnectRequest(int port, const char* host) override {
    calls.push_back("request " + std::to_string(port) + " " + host);
    if (connectResult == 0) platform::setLastSocketError(10061);
    return connectResult;
  }
  void notifyTcpConnectReply(int port, int code) override {
    calls.push_back("reply " + std::to_string(port) + " " + std::to_string(code));
  }
  void notifyTcpDisconnect(int port) override {
    calls.push_back("disconnect " + std::to_string(port));
  }
  int openDataLinkServer(int port) override {
    calls.push_back("open link " + std::to_string(port));
    return dataLinkPort != 0 ? dataLinkPort : port;
  }
  int notifyDataLinkConnectRequest(int port, const char* host) override {
    calls.push_back("link request " + std::to_string(port) + " " + host);
    return connectResult;
  }
  void notifyDataLinkConnectReply(int port, int code) override {
    calls.push_back("link reply " + std::to_string(port) + " " + std::to_string(code));
  }
  void notifyDataLinkDisconnect(int port) override {
    calls.push_back("link disconnect " + std::to_string(port));
  }
  // What an endpoint's worker does after it queued a packet for the tunnel.
  void wakeStream() {
    if (sentWake_) sentWake_();
  }
  int getPace() const { return packetsPerCycle_; }
  bool hasWake() const { return static_cast<bool>(sentWake_); }
  std::vector<std::string> calls;
  int connectResult = 1;
  int dataLinkPort = 0;  // what openDataLinkServer answers; 0: the port it was given
};

// A unique folder under the system's temp folder, removed with all it holds.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pontraE-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path = made != nullptr ? made : "";
  }
  ~TempFolder() {
    std::error_code error;
    if (!path.empty()) std::filesystem::remove_all(path, error);
  }
  std::string path;
};

// Settings, command recorder and an enabled event log with a recorder; releases the event log.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_EVENTLOG* log =
        QB_EVENTLOG::getInstance(folder.path.c_str(), (folder.path + "/state.ini").c_str());
    log->setEnabled(1);
    log->addListener(&eventLog);
  }
  void TearDown() override { QB_EVENTLOG::releaseInstance(); }

  TempFolder folder;
  FakeSettings settings;
  CommandRecorder recorder;
  EventLogRecorder eventLog;
  platform::TraceCapture trace;
};

inline std::vector<unsigned char> controlPacket(std::uint16_t kind, std::uint16_t code,
                                                std::uint16_t port, std::uint32_t sequence) {
  std::vector<unsigned char> packet(tunnel::kHeaderLength);
  tunnel::buildControl(packet.data(), kind, code, port);
  tunnel::stampSequence(packet.data(), sequence);
  return packet;
}

inline std::vector<unsigned char> dataPacket(std::uint16_t kind, std::uint16_t port,
                                             const std::string& payload, std::uint32_t sequence) {
  std::vector<unsigned char> packet(tunnel::kHeaderLength + payload.size());
  tunnel::buildData(packet.data(), kind, port, payload.data(), payload.size());
  tunnel::stampSequence(packet.data(), sequence);
  return packet;
}

inline std::string hexOf(const std::vector<unsigned char>& bytes) {
  std::string text(bytes.size() * 2 + 1, '\0');
  encodeHex(static_cast<int>(bytes.size()), bytes.data(), text.data());
  text.resize(bytes.size() * 2);
  return text;
}

// The packet a WRITE command carries (its last word), decoded.
inline std::vector<unsigned char> packetOfWrite(const std::string& command) {
  std::string hex = command.substr(command.rfind(' ') + 1);
  std::vector<unsigned char> bytes(hex.size() / 2 + 1);
  int n = decodeHex(hex.c_str(), bytes.data(), bytes.size());
  bytes.resize(n > 0 ? n : 0);
  return bytes;
}

}  // namespace tunneltest
