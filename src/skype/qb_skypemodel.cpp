#include "skype/qb_skypemodel.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/trace.h"
#include "skype/qb_skypecom.h"
#include "support/cpontrapropaty.h"
#include "support/qb_tunnelentry.h"
#include "wire/hextext.h"

namespace {

QB_SKYPEMODEL* gInstance = nullptr;

constexpr std::size_t kWordBytes = 1024;
constexpr std::size_t kNameBytes = sizeof(QB_CONTACT{}.name);

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Names are kept cut to the field; a handle read from a notification is cut the same way so that
// a long handle still finds its contact.
void fitName(char (&name)[kNameBytes], const char* text) {
  platform::copyText(name, sizeof(name), text);
}

// Case counts. Both names must have gone through fitName: at most 49 bytes and a NUL.
bool sameName(const char* a, const char* b) {
  return std::strncmp(a, b, kNameBytes) == 0;
}

}  // namespace

QB_SKYPEMODEL* QB_SKYPEMODEL::getInstance() {
  if (gInstance == nullptr) gInstance = new QB_SKYPEMODEL();
  return gInstance;
}

void QB_SKYPEMODEL::releaseInstance() {
  delete gInstance;
  gInstance = nullptr;
}

bool QB_SKYPEMODEL::exists() {
  return gInstance != nullptr;
}

QB_SKYPEMODEL::QB_SKYPEMODEL() {
  std::memcpy(nameTag_, "QB_SKYPEMODEL", sizeof "QB_SKYPEMODEL");
  // Creates the link if there is none yet. Users are served in the order they were added.
  QB_SKYPECOM::getInstance()->addUser(this);
}

QB_SKYPEMODEL::~QB_SKYPEMODEL() {
  // The link may outlive us by a moment; it must not call a freed model.
  if (QB_SKYPECOM::exists()) QB_SKYPECOM::getInstance()->forgetUser(this);
  contacts_.clear();
  listeners_.clear();
}

void QB_SKYPEMODEL::addListener(MODELLISTENER* listener) {
  // Not owned, and there is no removal: a listener must live as long as the model can still
  // notify.
  listeners_.push_back(listener);
}

void QB_SKYPEMODEL::notify() {
  for (std::size_t i = 0; i < listeners_.size(); ++i) listeners_[i]->notifyModelChange();
}

void QB_SKYPEMODEL::notifyConnectStatsuChange(int status) {
  attachStatus_ = status;
  if (status == QB_SKYPECOM::kAttached) QB_SKYPECOM::getInstance()->sendCommand("SEARCH FRIENDS");
}

void QB_SKYPEMODEL::notifyCurrentUser(const char* text) {
  char word[kWordBytes];
  // A handle may hold dots, dashes or an "@" (bare JIDs): only a blank ends it, as in USER lines.
  nextToken(text, word, sizeof(word), ' ');
  fitName(currentUser_, word);
  platform::trace("QB_SKYPEMODEL::notifyCurrentUser(%s)\n", text);
}

void QB_SKYPEMODEL::notifyCurrentUserOnlineStatus(const char* text) {
  char word[kWordBytes];
  nextToken(text, word, sizeof(word), 0);
  bool away =
      startsWith(word, "OFFLINE") || startsWith(word, "UNKNOWN") || startsWith(word, "LOGEDOUT");
  onlineStatus_ = away ? 1 : 2;
  platform::trace("QB_SKYPEMODEL::notifyCurrentUserOnlineStatus(%s)\n", text);
}

void QB_SKYPEMODEL::notifyUsers(const char* text) {
  // The list replaces the old one whole: every contact starts again as offline and unreachable,
  // and the selection returns to the first.
  contacts_.clear();
  char word[kWordBytes];
  const char* rest = text;
  do {
    rest = nextToken(rest, word, sizeof(word), ',');
    // continue in a do-while goes to the condition, so an empty last word still ends the loop.
    if (word[0] == '\0') continue;  // an empty list, or ",," in it, names nobody
    QB_CONTACT contact;
    fitName(contact.name, word);
    contacts_.push_back(contact);
  } while (rest != nullptr);
  selectedIndex_ = 0;
  // Listeners see the new names at once; presence follows as the answers to the questions below
  // reach notifyUser.
  notify();

  // A failed question resets the model through the engine: index, and copy the name first.
  for (std::size_t i = 0; i < contacts_.size(); ++i) {
    char command[kWordBytes];
    std::snprintf(command, sizeof(command), "GET USER %s ONLINESTATUS", contacts_[i].name);
    QB_SKYPECOM::getInstance()->sendCommand(command);
  }
  QB_SKYPECOM::getInstance()->sendCommand("GET CURRENTUSERHANDLE");
}

void QB_SKYPEMODEL::notifyUser(const char* text) {
  char handle[kWordBytes];
  char property[kWordBytes];
  char value[kWordBytes];
  const char* rest = nextToken(text, handle, sizeof(handle), ' ');
  if (rest == nullptr) return;
  rest = nextToken(rest, property, sizeof(property), 0);
  if (rest == nullptr) return;
  nextToken(rest, value, sizeof(value), 0);
  char name[kNameBytes];
  fitName(name, handle);

  if (startsWith(property, "ONLINESTATUS")) {
    int presence = startsWith(value, "OFFLINE") || startsWith(value, "UNKNOWN") ? 1 : 2;
    if (sameName(name, currentUser_)) return;
    for (QB_CONTACT& contact : contacts_) {
      if (!sameName(contact.name, name)) continue;
      // The panel shows the peer going offline at once, not at the next reachability poll.
      if (contact.onlineStatus == presence) return;
      contact.onlineStatus = presence;
      // Offline is reachable through no application, whatever the last CONNECTABLE said.
      if (presence == 1)
        for (int& c : contact.connectable) c = 0;
      notify();
      return;
    }
  } else if (startsWith(property, "BUDDYSTATUS") && value[0] == '3') {
    for (const QB_CONTACT& contact : contacts_)
      if (sameName(contact.name, name)) return;
    QB_CONTACT contact;
    fitName(contact.name, name);
    contacts_.push_back(contact);
  }
}

// Points into contacts_, so it holds only until the list next changes. An index out of range falls
// back to the first contact.
const QB_CONTACT* QB_SKYPEMODEL::getSelectedUser() const {
  if (contacts_.empty()) return nullptr;
  if (selectedIndex_ < 0 || static_cast<std::size_t>(selectedIndex_) >= contacts_.size())
    return &contacts_[0];
  return &contacts_[selectedIndex_];
}

int QB_SKYPEMODEL::getSelectedUserStatus() const {
  const QB_CONTACT* contact = getSelectedUser();
  return contact == nullptr ? -1 : contact->onlineStatus;
}

int QB_SKYPEMODEL::isSelectedUserConnectable() const {
  const QB_CONTACT* contact = getSelectedUser();
  if (contact == nullptr) return 0;
  // Reachable through one application is enough.
  for (int value : contact->connectable)
    if (value == 1) return 1;
  return 0;
}

void QB_SKYPEMODEL::selectNextUser() {
  ++selectedIndex_;
  // Wraps around: with three contacts, 2 is followed by 0. With none, the index goes back to 0.
  if (static_cast<std::size_t>(selectedIndex_) >= contacts_.size()) selectedIndex_ = 0;
  notify();
}

void QB_SKYPEMODEL::selectUserByName(const char* name) {
  // An unknown or null name leaves the selection as it is, but listeners are told all the same.
  if (name != nullptr) {
    for (std::size_t i = 0; i < contacts_.size(); ++i)
      if (std::strcmp(contacts_[i].name, name) == 0) selectedIndex_ = static_cast<int>(i);
  }
  notify();
}

void QB_SKYPEMODEL::setConnectable(int applicationIndex, const char* list) {
  if (applicationIndex < 0 || applicationIndex >= 5) {
    platform::trace("QB_SKYPEMODEL::setConnectable() no application %d\n", applicationIndex);
    return;
  }
  // The list is the full set for this application: whoever it does not name becomes unreachable,
  // and a null or empty list clears everyone. The other applications' entries stay.
  for (QB_CONTACT& contact : contacts_) contact.connectable[applicationIndex] = 0;
  char word[kWordBytes];
  const char* rest = list != nullptr ? list : "";
  do {
    rest = nextToken(rest, word, sizeof(word), ' ');
    if (word[0] == '\0') continue;
    char name[kNameBytes];
    fitName(name, word);
    for (QB_CONTACT& contact : contacts_)
      if (sameName(contact.name, name)) contact.connectable[applicationIndex] = 1;
  } while (rest != nullptr);
  notify();
}

int QB_SKYPEMODEL::isAllowedPeer(const char* name) const {
  if (name == nullptr) return 0;
  char wanted[kNameBytes];
  fitName(wanted, name);
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  // With this setting on, every contact is allowed; otherwise, or without settings, only the
  // selected one is. An empty contact list allows nobody either way.
  if (settings != nullptr && settings->getEnableUser() != 0) {
    for (const QB_CONTACT& contact : contacts_)
      if (sameName(contact.name, wanted)) return 1;
    return 0;
  }
  const QB_CONTACT* selected = getSelectedUser();
  return selected != nullptr && sameName(selected->name, wanted) ? 1 : 0;
}

int QB_SKYPEMODEL::isAllowedOnEntry(const char* name, int entry) const {
  if (name == nullptr) return 0;
  CPontraPropaty* settings = CPontraPropaty::getInstance();
  std::string allow = settings != nullptr ? settings->getEntryAllow(entry) : "";
  QB_TUNNELENTRY listed(entry);
  listed.setAllow(allow.c_str());
  std::vector<std::string> names = listed.allowList();
  if (names.empty()) return isAllowedPeer(name);
  char wanted[kNameBytes];
  fitName(wanted, name);
  bool named = false;
  for (const std::string& allowed : names) named = named || sameName(allowed.c_str(), wanted);
  if (!named) return 0;
  for (const QB_CONTACT& contact : contacts_)
    if (sameName(contact.name, wanted)) return 1;
  return 0;
}

void QB_SKYPEMODEL::reset() {
  attachStatus_ = 0;
  onlineStatus_ = 1;
  currentUser_[0] = '\0';
  selectedIndex_ = 0;
  contacts_.clear();
  // Comes last, so that listeners find the model already empty. They stay registered, and nothing
  // is sent to the messenger.
  notify();
}
