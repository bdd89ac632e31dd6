#pragma once
// The language of the system's own texts outside the windows (the event log's lines, the entry
// names): the Japanese texts of the sources are shown under a Japanese locale, the English
// catalogue (gettext, share/locale/en/LC_MESSAGES/pontra.mo) under any other. The program loads
// the catalogue once at start, before it starts threads; translate may then be called from any
// thread. Without a loaded catalogue every text is its own translation.

#include <string>

#include "platform/folders.h"

// Marks a text for the catalogue where it is not an argument that xgettext looks for (a
// constant, a branch of ?:); translate() turns it into the shown language.
#ifndef N_
#define N_(text) text
#endif

namespace platform {

constexpr const char* kMessageDomain = "pontra";

// "ja" or "en". As gettext reads the environment: LANGUAGE (a list, unless the locale is C or
// POSIX), else LC_ALL, LC_MESSAGES, LANG; the first language of the list that the program has
// (Japanese or English) wins, and English when none is Japanese.
std::string chooseLanguage(const EnvLookup& env = nullptr);

// Where the catalogues of a program in programFolder are: <programFolder>/../share/locale, as
// installed (bin/ beside share/) and in the build tree.
std::string catalogueFolder(const std::string& programFolder);

// Loads the catalogue of language from folder (<folder>/<language>/LC_MESSAGES/pontra.mo);
// Japanese needs none. 1 when the language's texts are available, 0 when its catalogue is
// missing or not a catalogue (the texts then stay Japanese).
int loadMessages(const std::string& folder, const std::string& language);
// Back to the source texts (tests).
void unloadMessages();
// "ja" or "en": the language translate() gives.
std::string messageLanguage();

// The text in the loaded language, else text itself. The result lives as long as the catalogue
// (the whole run).
const char* translate(const char* text);

}  // namespace platform
