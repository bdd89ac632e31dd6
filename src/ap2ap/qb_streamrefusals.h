#pragma once
// The refusals of one application's new streams: the references refused lately, so that a
// messenger list still naming them costs nothing, and the folding of each contact's repeated
// refusals into one event-log line per window. Time is the application's 20 ms tick; window
// thread only. Everything it keeps is bounded.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

class QB_STREAMREFUSALS {
 public:
  static constexpr int kFoldTicks = 500;      // 10 s: one line per contact and window at most
  static constexpr int kRememberTicks = 500;  // a refused reference still listed is left alone
  static constexpr std::size_t kMaxRemembered = 4096;
  static constexpr std::size_t kMaxContacts = 16;  // beyond these, one count for all others

  // Writes a folded line: the contact's last refused id and how many refusals the line stands
  // for; user is null for the count of the contacts beyond kMaxContacts.
  using Writer = std::function<void(const char* user, int id, int count)>;

  struct Reference {
    std::string user;
    int id = 0;
  };

  // A refusal to send: 1 when it was neither sent lately nor waiting already. Refusals wait so
  // that a whole list's go out together, after its reconciliation, without a round trip each.
  int request(const char* user, int id);
  // The waiting refusals, oldest first; none wait afterwards.
  std::vector<Reference> takeRequests();
  std::size_t requestCount() const { return requests_.size(); }

  int isRemembered(const char* user, int id) const;
  void remember(const char* user, int id);
  // The messenger lists no stream at all: none of the refused ones is left to skip or to send.
  void forgetReferences();
  // Counts one refusal; 1 when it opens its contact's window and is to be written in full now.
  int count(const char* user, int id);
  void tick(const Writer& write);
  // Writes every count still open and forgets everything (the messenger's numbers may restart).
  void flush(const Writer& write);
  std::size_t rememberedCount() const { return remembered_.size(); }

 private:
  struct Fold {
    std::string user;
    int lastId = 0;
    int count = 0;
    int ticksLeft = 0;
  };
  static std::string key(const char* user, int id);

  long long now_ = 0;
  std::unordered_set<std::string> remembered_;
  std::vector<Reference> requests_;
  std::unordered_set<std::string> requested_;
  std::deque<std::pair<std::string, long long>> order_;
  std::vector<Fold> folds_;
  int othersCount_ = 0;
  int othersTicksLeft_ = 0;
};
