/*
 * Judges a waiting notification against a newer one by their leading words alone. Both texts are
 * cut into application and keyword, and only a newer STREAMS list can replace anything.
 */
#include "skype/heldnotification.h"

namespace skype {
namespace {

using Held = platform::DesktopBus::Held;

// Takes a word off the front of the view: " a b" gives "a" and leaves " b".
std::string_view nextWord(std::string_view* text) {
  std::size_t start = text->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *text = {};
    return {};
  }
  std::size_t end = text->find(' ', start);
  std::string_view word = text->substr(start, end == std::string_view::npos ? end : end - start);
  *text = end == std::string_view::npos ? std::string_view{} : text->substr(end);
  return word;
}

// The application a notification speaks of and its keyword ("STREAMS", "READ", ...); empty
// for a notification about no application.
struct About {
  std::string_view application;
  std::string_view keyword;
};

About aboutOf(std::string_view text) {
  std::string_view first = nextWord(&text);
  if (first == "ALTER") first = nextWord(&text);
  if (first != "APPLICATION") return {};
  About about;
  about.application = nextWord(&text);
  about.keyword = nextWord(&text);
  return about;
}

}  // namespace

Held heldOrder(std::string_view newer, std::string_view older) {
  About list = aboutOf(newer);
  // aboutOf skips a leading ALTER, so the prefix is tested again: "ALTER APPLICATION x STREAMS" is
  // not a list.
  if (list.application.empty() || list.keyword != "STREAMS" || newer.rfind("APPLICATION", 0) != 0)
    return Held::kStop;
  About held = aboutOf(older);
  if (held.application != list.application) return Held::kPass;
  bool alter = older.rfind("ALTER", 0) == 0;
  // For newer "APPLICATION x STREAMS", an older list of x is replaced, "ALTER APPLICATION x READ"
  // stops, and application y passes.
  if (!alter && held.keyword == "STREAMS") return Held::kReplace;
  if (!alter && (held.keyword == "RECEIVED" || held.keyword == "SENDING")) return Held::kStop;
  if (alter && held.keyword == "READ") return Held::kStop;
  return Held::kPass;
}

}  // namespace skype
