#pragma once
// The language of the windows: the Japanese texts of the sources, or their English forms
// (translations/pontra_en.ts, compiled to share/pontra/translations/pontra_en.qm). Qt's own
// texts (the edit field's menu) follow where Qt's translations are installed. Window thread.

#include <QString>
#include <string>

namespace ui {

// pontra_<language>.qm of a program in programFolder: <programFolder>/../share/pontra/translations,
// as installed (bin/ beside share/) and in the build tree.
QString translationsFolder(const std::string& programFolder);

// True when some installed font has Japanese letters; without one Japanese texts are boxes.
bool hasJapaneseFont();
// The language the windows show for the one the person reads: Japanese only with a font for it.
std::string windowLanguage(const std::string& wanted, bool japaneseFont);

// Installs the translators of language, replacing those installed before: "en" takes
// pontra_en.qm from folder; "ja" needs none of ours. 1 when the language's texts are there.
int installTranslations(const std::string& language, const QString& folder);
void removeTranslations();
// "ja" or "en": what the windows show now.
std::string currentLanguage();

}  // namespace ui
