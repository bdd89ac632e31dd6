/*
 * Picks the language of the program's texts from the environment, loads its gettext catalogue and
 * looks texts up in it. The results of chooseLanguage and catalogueFolder are what loadMessages
 * takes; it builds a Boost.Locale facet and publishes it through an atomic pointer. translate
 * reads only that pointer and so needs no lock. A null pointer stands for Japanese, the language
 * of the source texts, which therefore needs no file.
 */
#include "platform/messages.h"

#include <atomic>
#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

namespace gettext = boost::locale::gnu_gettext;
using Facet = boost::locale::message_format<char>;

// A loaded .mo file. Its texts are handed out as pointers, so a catalogue is never freed while
// the program runs: a later load adds one, and the current one is switched atomically.
struct Catalogue {
  std::string language;
  std::locale locale;
  // Points into locale above, which must be kept as long as the facet is used.
  const Facet* facet = nullptr;
};

std::mutex gLoadMutex;
std::vector<std::unique_ptr<Catalogue>> gCatalogues;
std::atomic<const Catalogue*> gCurrent{nullptr};

// "ja_JP.UTF-8@x" -> "ja".
std::string languagePart(const std::string& name) {
  return name.substr(0, name.find_first_of("_.@"));
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    // Empty items are skipped: "en::ja" gives "en" and "ja".
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

std::string chooseLanguage(const EnvLookup& envLookup) {
  EnvLookup env = envLookup ? envLookup : [](const char* name) { return std::getenv(name); };
  auto value = [&](const char* name) {
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
  };
  std::string locale = value("LC_ALL");
  if (locale.empty()) locale = value("LC_MESSAGES");
  if (locale.empty()) locale = value("LANG");
  if (locale.empty()) locale = "C";
  std::vector<std::string> wanted{locale};
  // gettext reads LANGUAGE only outside the C locale.
  std::string list = value("LANGUAGE");
  // The list replaces the locale altogether: LANGUAGE "fr" with LANG "ja_JP.UTF-8" gives English,
  // while "fr:ja" gives Japanese.
  if (!list.empty() && locale != "C" && locale != "POSIX") wanted = splitList(list);
  for (const std::string& name : wanted) {
    std::string language = languagePart(name);
    if (language == "ja" || language == "en") return language;
  }
  return "en";
}

std::string catalogueFolder(const std::string& programFolder) {
  // The parent is taken from the path's text: "/usr/bin" gives "/usr/share/locale".
  return (std::filesystem::path(programFolder).parent_path() / "share" / "locale").string();
}

int loadMessages(const std::string& folder, const std::string& language) {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (language == "ja") {
    gCurrent.store(nullptr);
    return 1;
  }
  std::filesystem::path file = std::filesystem::path(folder) / language / "LC_MESSAGES" /
                               (std::string(kMessageDomain) + ".mo");
  std::error_code error;
  // This and the catch below return before the store, so a failed load leaves the current language
  // as it was.
  if (!std::filesystem::is_regular_file(file, error)) return 0;
  gettext::messages_info info;
  info.language = language;
  info.encoding = "UTF-8";
  info.paths.push_back(folder);
  info.domains.push_back(gettext::messages_info::domain(kMessageDomain));
  auto catalogue = std::make_unique<Catalogue>();
  catalogue->language = language;
  try {
    // The locale owns the facet and frees it with the last copy.
    catalogue->locale =
        std::locale(std::locale::classic(), gettext::create_messages_facet<char>(info));
    catalogue->facet = &std::use_facet<Facet>(catalogue->locale);
  } catch (const std::exception&) {
    // A damaged file is no catalogue: nothing of it is used.
    return 0;
  }
  gCurrent.store(catalogue.get());
  gCatalogues.push_back(std::move(catalogue));
  return 1;
}

void unloadMessages() {
  // The catalogue itself stays in gCatalogues, so pointers that translate gave out earlier remain
  // valid.
  gCurrent.store(nullptr);
}

std::string messageLanguage() {
  const Catalogue* current = gCurrent.load();
  return current != nullptr ? current->language : "ja";
}

const char* translate(const char* text) {
  const Catalogue* current = gCurrent.load();
  // An empty text is passed through, since gettext keeps a catalogue's header under the empty id.
  if (current == nullptr || text == nullptr || text[0] == '\0') return text;
  const char* translated = current->facet->get(0, nullptr, text);
  return translated != nullptr && translated[0] != '\0' ? translated : text;
}

}  // namespace platform
