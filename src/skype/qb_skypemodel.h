#pragma once
// What the system knows of the messenger side: attach status, signed-in user and presence,
// contacts with presence and reachability per application, and the selected contact. Listeners
// hear of a new contact list, a new selection, new reachability and a contact's presence change.

#include <vector>

#include "skype/qb_skypecomuser.h"

class MODELLISTENER {
 public:
  virtual void notifyModelChange() = 0;

 protected:
  ~MODELLISTENER() = default;
};

struct QB_CONTACT {
  char name[50] = {};
  int onlineStatus = 1;  // 1 offline or unknown, 2 online
  int connectable[5] = {0, 0, 0, 0, 0};
};

class QB_SKYPEMODEL final : public QB_SKYPECOMUSER {
 public:
  static QB_SKYPEMODEL* getInstance();
  static void releaseInstance();
  static bool exists();

  void addListener(MODELLISTENER* listener);

  void notifyConnectStatsuChange(int status) override;
  void notifyCurrentUser(const char* text) override;
  void notifyCurrentUserOnlineStatus(const char* text) override;
  void notifyUsers(const char* text) override;
  void notifyUser(const char* text) override;
  void notifyA2Adata(const char* text) override {}

  const QB_CONTACT* getSelectedUser() const;  // nullptr when there are no contacts
  int getSelectedUserStatus() const;
  int isSelectedUserConnectable() const;
  void selectNextUser();
  void selectUserByName(const char* name);
  void setConnectable(int applicationIndex, const char* list);
  int isAllowedPeer(const char* name) const;
  // A peer of a tunnel entry: when the entry's ALLOW names contacts, a contact it names;
  // otherwise isAllowedPeer.
  int isAllowedOnEntry(const char* name, int entry) const;
  void reset();

  int getAttachStatus() const { return attachStatus_; }
  int getOnlineStatus() const { return onlineStatus_; }
  const char* getCurrentUser() const { return currentUser_; }
  int getSelectedIndex() const { return selectedIndex_; }
  const std::vector<QB_CONTACT>& contacts() const { return contacts_; }

 private:
  QB_SKYPEMODEL();
  ~QB_SKYPEMODEL();
  void notify();

  char nameTag_[14];
  int attachStatus_ = 0;
  int onlineStatus_ = 1;
  char currentUser_[50] = {};
  int selectedIndex_ = 0;
  std::vector<QB_CONTACT> contacts_;
  std::vector<MODELLISTENER*> listeners_;
};
