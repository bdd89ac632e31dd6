/*
 * Public fields hold the answers a test sets, and the overrides hand them back or count the calls
 * that reach them. Operations such as openGate, closeGate and notifyStreamChange are not
 * overridden, so the base class still runs them, gate keeping included. A test fills contactList
 * and the samples, drives a panel, then reads the counters.
 */
#pragma once
// An engine that answers what a test sets, without the messenger, and records what the windows
// asked it to do. Shared by the UI tests and the screenshot program.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cpontrafortcpcom.h"
#include "skype/qb_skypemodel.h"

class FakeEngine : public CPontraForTcpCom {
 public:
  int attachStatus = 1;
  int anyStream = 0;
  int tcpWaiting = 0;
  int tcpConnected = 0;
  int peerConnected = 0;
  std::vector<QB_CONTACT> contactList;
  // Index into contactList, which must hold it whenever the list is not empty. Replacing the list
  // does not reset it.
  int selected = 0;

  int connectCalls = 0;
  int disconnectCalls = 0;
  int selectNextCalls = 0;
  std::vector<std::string> selectByNameCalls;

  void addContact(const char* name, int onlineStatus, int connectable) {
    QB_CONTACT contact;
    std::snprintf(contact.name, sizeof contact.name, "%s", name);
    contact.onlineStatus = onlineStatus;
    contact.connectable[0] = connectable;
    contactList.push_back(contact);
  }

  int getAttachStatus() override { return attachStatus; }
  void connectSelectedUser() override { ++connectCalls; }
  void disconnectAll() override { ++disconnectCalls; }
  int hasAnyStream() override { return anyStream; }
  // The entry whose endpoints the three samples above describe.
  int sampledEntry = 0;
  // Entries other than sampledEntry answer 0, so a test can place a connection in one entry alone.
  int isTcpWaiting(int index) override { return index == sampledEntry ? tcpWaiting : 0; }
  int isTcpConnected(int index) override { return index == sampledEntry ? tcpConnected : 0; }
  int isPeerTcpConnected(int index) override { return index == sampledEntry ? peerConnected : 0; }
  // Points into contactList, so adding or clearing contacts can leave it dangling.
  const QB_CONTACT* getSelectedUser() override {
    if (contactList.empty()) return nullptr;
    return &contactList[selected];
  }
  int getSelectedUserStatus() override {
    return contactList.empty() ? -1 : contactList[selected].onlineStatus;
  }
  int isSelectedUserConnectable() override {
    return contactList.empty() ? 0 : contactList[selected].connectable[0];
  }
  void selectNextUser() override {
    // Counted before the empty check, so a call on an empty list is recorded too.
    ++selectNextCalls;
    if (contactList.empty()) return;
    selected = (selected + 1) % static_cast<int>(contactList.size());
  }
  void selectUserByName(const char* name) override {
    selectByNameCalls.push_back(name);
    // An unknown name leaves the selection as it was; among duplicates the last one wins.
    for (std::size_t i = 0; i < contactList.size(); ++i) {
      if (std::strcmp(contactList[i].name, name) == 0) selected = static_cast<int>(i);
    }
  }
  std::vector<QB_CONTACT> getContacts() override { return contactList; }
  std::vector<QB_ENTRYPEER> entryPeers[5];
  int applyEntriesCalls = 0;
  std::vector<QB_ENTRYPEER> getEntryPeers(int index) override {
    return index >= 0 && index < 5 ? entryPeers[index] : std::vector<QB_ENTRYPEER>{};
  }
  int listenerFailed[5] = {0, 0, 0, 0, 0};
  int isEntryListenerFailed(int index) override {
    return index >= 0 && index < 5 ? listenerFailed[index] : 0;
  }
  // Sums over all five entries: 2 connections in entry 0 and 1 in entry 3 give 3.
  int getConnectionCount() override {
    int n = 0;
    for (const auto& peers : entryPeers)
      for (const QB_ENTRYPEER& peer : peers) n += peer.connections;
    return n;
  }
  void applyEntries() override { ++applyEntriesCalls; }
};
