#include "engine/cpontrafortcpcom.h"

#include <algorithm>
#include <string>

#include "platform/desktopbus.h"
#include "platform/loop.h"
#include "platform/trace.h"
#include "skype/qb_skypecom.h"
#include "support/cpontrapropaty.h"
#include "support/qb_tunnelentry.h"
#include "tcp/qb_sockettcp.h"
#include "tcp/qb_tcpmanager.h"
#include "tunnel/qb_a2amodel.h"

namespace {
constexpr int kProbePort = 100;
}

CPontraForTcpCom::CPontraForTcpCom() {
  std::string folder;
  std::string stateFile;
  // Without a settings object both strings stay empty, and the event log is created all the same.
  if (CPontraPropaty* settings = CPontraPropaty::getInstance()) {
    folder = settings->workFolder();
    stateFile = settings->logStateFile();
  } else {
    platform::trace("CPontraForTcpCom: no settings object; event log without folder\n");
  }
  QB_EVENTLOG::getInstance(folder.c_str(), stateFile.c_str())->addListener(this);
}

CPontraForTcpCom::~CPontraForTcpCom() {
  // A test may have put another loop in place since start.
  if (keeperTimer_ != 0 && platform::hasLoop() && &platform::loop() == keeperLoop_)
    keeperLoop_->stopTimer(keeperTimer_);
  listeners_.clear();
  QB_A2AMODEL::releaseInstance();
  QB_SKYPEMODEL::releaseInstance();
  QB_SKYPECOM::releaseInstance();
  QB_EVENTLOG::releaseInstance();
  tunnelModel_ = nullptr;
  userModel_ = nullptr;
  skypeLink_ = nullptr;
}

void CPontraForTcpCom::addListener(CPontraForTcpComListener* listener) {
  // Only the pointer is kept and there is no way to remove it, so a listener must stay valid for
  // as long as news can arrive.
  listeners_.push_back(listener);
}

void CPontraForTcpCom::start(platform::WindowHandle mainWindow) {
  mainWindow_ = mainWindow;
  skypeLink_ = QB_SKYPECOM::getInstance();
  skypeLink_->addUser(this);
  userModel_ = QB_SKYPEMODEL::getInstance();
  userModel_->addListener(this);
  tunnelModel_ = QB_A2AMODEL::getInstance();
  tunnelModel_->addListener(this);
  applyEntries();

  platform::DesktopBus& bus = platform::DesktopBus::instance();
  if (!bus.isOpen()) {
    std::string error;
    if (!bus.open("", &error))
      platform::trace("CPontraForTcpCom::start() desktop bus: %s\n", error.c_str());
  }
  skypeLink_->start(mainWindow);
  if (platform::hasLoop()) {
    keeperLoop_ = &platform::loop();
    keeperTimer_ = keeperLoop_->startTimer(QB_GATEKEEPER::kTickMs, [this] { keeper_.tick(); });
  }

  // Opening and closing one listener up front makes the socket layer ready.
  QB_SOCKETTCP probe;
  probe.createServerAnyPort(kProbePort);
}

std::string CPontraForTcpCom::applicationName(int entry) {
  if (entry == 0) return kApplicationName;
  return std::string(kApplicationName) + "E" + std::to_string(entry);
}

void CPontraForTcpCom::checkEntryHosts(CPontraPropaty& settings) {
  if (settings.getAppMode() != 0) return;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    if (settings.isEntryEnabled(i) == 0) continue;
    std::string host = settings.getHost(i);
    if (QB_TCPMANAGER::resolvesHost(host.c_str()) != 0) continue;
    settings.setEntryUnusable(i, "HOST=" + host + " does not resolve");
  }
}

void CPontraForTcpCom::applyEntries() {
  if (tunnelModel_ == nullptr) return;
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings != nullptr) checkEntryHosts(*settings);
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    bool runs = settings != nullptr ? settings->isEntryEnabled(i) != 0 : i == 0;
    QB_SKYPEAPPLICATION& application = tunnelModel_->application(i);
    bool named = application.getName()[0] != '\0';
    if (runs && !named) {
      tunnelModel_->setApplicationName(i, applicationName(i).c_str());
      if (tunnelModel_->getConnectStatus() == 1) application.createApplication();
    } else if (!runs && named) {
      application.deleteApplication();
    }
  }
  for (const std::string& line : entryProblems())
    QB_EVENTLOG::getInstance()->writeLogFormat(QB_EVENTLOG::kEvent, "%s", line.c_str());
}

std::vector<std::string> CPontraForTcpCom::entryProblems() {
  std::vector<std::string> lines;
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  if (settings == nullptr) return lines;
  for (int i = 0; i < QB_TUNNELENTRY::kEntries; ++i) {
    std::string why = settings->getEntryProblem(i);
    if (why.empty()) continue;
    lines.push_back(std::string("[") + QB_TUNNELENTRY::sectionName(i) + "] " +
                    settings->getEntryDisplayName(i) + " stays off: " + why);
  }
  return lines;
}

int CPontraForTcpCom::getAttachStatus() {
  return skypeLink_ != nullptr ? skypeLink_->getAttachStatus() : 0;
}

int CPontraForTcpCom::openGate() {
  if (!isSelectedUserConnectable()) return 0;
  const QB_CONTACT* contact = getSelectedUser();
  std::string name = contact != nullptr ? contact->name : "";
  connectSelectedUser();
  keeper_.opened(name);
  return 1;
}

void CPontraForTcpCom::closeGate() {
  keeper_.forget();
  disconnectAll();
}

void CPontraForTcpCom::connectSelectedUser() {
  if (tunnelModel_ != nullptr) tunnelModel_->connectSelectedUser();
}

void CPontraForTcpCom::disconnectAll() {
  if (tunnelModel_ != nullptr) tunnelModel_->disconnectAll();
}

int CPontraForTcpCom::hasAnyStream() {
  return tunnelModel_ != nullptr ? tunnelModel_->hasAnyStream() : 0;
}

int CPontraForTcpCom::isTcpWaiting(int index) {
  return tunnelModel_ != nullptr ? tunnelModel_->isTcpWaiting(index) : 0;
}

int CPontraForTcpCom::isTcpConnected(int index) {
  return tunnelModel_ != nullptr ? tunnelModel_->isTcpConnected(index) : 0;
}

int CPontraForTcpCom::isPeerTcpConnected(int index) {
  return tunnelModel_ != nullptr ? tunnelModel_->isPeerTcpConnected(index) : 0;
}

const QB_CONTACT* CPontraForTcpCom::getSelectedUser() {
  return userModel_ != nullptr ? userModel_->getSelectedUser() : nullptr;
}

int CPontraForTcpCom::getSelectedUserStatus() {
  // -1 stands for no model yet and differs from the states 1 and 2 that the status text knows.
  return userModel_ != nullptr ? userModel_->getSelectedUserStatus() : -1;
}

int CPontraForTcpCom::isSelectedUserConnectable() {
  return userModel_ != nullptr ? userModel_->isSelectedUserConnectable() : 0;
}

void CPontraForTcpCom::selectNextUser() {
  // Only the person steps through the contacts: the gate kept for another one is let go.
  keeper_.forget();
  if (userModel_ != nullptr) userModel_->selectNextUser();
}

void CPontraForTcpCom::selectUserByName(const char* name) {
  if (userModel_ != nullptr) userModel_->selectUserByName(name);
}

std::vector<QB_CONTACT> CPontraForTcpCom::getContacts() {
  if (userModel_ == nullptr) return {};
  return userModel_->contacts();
}

void CPontraForTcpCom::notifyConnectStatsuChange(int status) {
  // The loop uses an index and reads the size anew each round, so a listener added during a
  // notification cannot invalidate it.
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyAttachStatusChange();
  if (status != 0) return;
  // A failed command reports 0 from deep inside a stream's own work (a READ reply, a timer
  // tick): the streams are reset from the loop, not under the code that is still using them.
  if (!platform::hasLoop()) {
    resetModelsIfDetached();
    return;
  }
  // Destroying the engine drops the only strong reference, so a reset still queued finds the weak
  // pointer expired and does not touch the dead object.
  std::weak_ptr<int> alive = alive_;
  platform::loop().post([this, alive]() {
    if (!alive.expired()) resetModelsIfDetached();
  });
}

void CPontraForTcpCom::resetModelsIfDetached() {
  // Attached again before the reset ran: the new session's state stays.
  if (skypeLink_ != nullptr && skypeLink_->getAttachStatus() != 0) return;
  if (tunnelModel_ != nullptr) tunnelModel_->resetAll();
  if (userModel_ != nullptr) userModel_->reset();
}

void CPontraForTcpCom::notifyModelChange() {
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyModelChange();
}

void CPontraForTcpCom::notifyStreamChange() {
  keeper_.streamChange(hasAnyStream());
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyStreamChange();
}

void CPontraForTcpCom::getTransferRate(int index, double* sentBytes, double* receivedBytes) {
  // With kRateSlots at 5, indexes 0 to 4 are known and others give 0. Either output pointer may be
  // null.
  bool known = index >= 0 && index < kRateSlots;
  if (sentBytes != nullptr) *sentBytes = known ? sentRate_[index] : 0;
  if (receivedBytes != nullptr) *receivedBytes = known ? receivedRate_[index] : 0;
}

std::vector<QB_ENTRYPEER> CPontraForTcpCom::getEntryPeers(int index) {
  std::vector<QB_ENTRYPEER> peers;
  if (tunnelModel_ == nullptr || index < 0 || index >= QB_A2AMODEL::kApplications) return peers;
  QB_SKYPEAPPLICATION& application = tunnelModel_->application(index);
  for (int slot = 0; slot < application.slotCount(); ++slot) {
    QB_SKYPESTREAM* stream = application.streamAt(slot);
    if (stream == nullptr) continue;
    auto found = std::find_if(peers.begin(), peers.end(), [&](const QB_ENTRYPEER& peer) {
      return peer.contact == stream->getUser();
    });
    if (found == peers.end()) found = peers.insert(peers.end(), QB_ENTRYPEER{stream->getUser()});
    ++found->streams;
    found->connections += stream->isTcpConnected();
  }
  return peers;
}

int CPontraForTcpCom::isEntryListenerFailed(int index) {
  if (tunnelModel_ == nullptr || index < 0 || index >= QB_A2AMODEL::kApplications) return 0;
  return tunnelModel_->application(index).hasFailedListener();
}

int CPontraForTcpCom::getConnectionCount() {
  int count = 0;
  for (int i = 0; i < QB_A2AMODEL::kApplications; ++i)
    for (const QB_ENTRYPEER& peer : getEntryPeers(i)) count += peer.connections;
  return count;
}

void CPontraForTcpCom::notifyTransferRate(int index, double sentBytes, double receivedBytes) {
  // The rates are stored before the listeners are told, so one that calls getTransferRate() gets
  // the new numbers. An index out of range is not stored but is still passed on.
  if (index >= 0 && index < kRateSlots) {
    sentRate_[index] = sentBytes;
    receivedRate_[index] = receivedBytes;
  }
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr)
      listeners_[i]->notifyTransferRate(index, sentBytes, receivedBytes);
}

void CPontraForTcpCom::notifyEventLog(const char* line) {
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->notifyEventLog(line);
}
