#include "ui/language.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace ui {

namespace {

struct Installed {
  std::unique_ptr<QTranslator> own;
  std::unique_ptr<QTranslator> qt;
  std::string language = "ja";
};

Installed& installed() {
  static Installed instance;
  return instance;
}

std::unique_ptr<QTranslator> load(const QString& name, const QString& folder) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(name, folder)) return nullptr;
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace

QString translationsFolder(const std::string& programFolder) {
  QDir dir(QString::fromStdString(programFolder));
  return QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../share/pontra/translations")));
}

bool hasJapaneseFont() {
  return !QFontDatabase::families(QFontDatabase::Japanese).isEmpty();
}

std::string windowLanguage(const std::string& wanted, bool japaneseFont) {
  return wanted == "ja" && japaneseFont ? "ja" : "en";
}

int installTranslations(const std::string& language, const QString& folder) {
  removeTranslations();
  Installed& now = installed();
  QString name = QString::fromStdString(language);
  // Qt's own dialogs and menus speak the same language where Qt's translations are installed;
  // the quit question's buttons are ours, so they never depend on them.
  if (language != "en")
    now.qt =
        load(QStringLiteral("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (language == "ja") {
    now.language = "ja";
    return 1;
  }
  now.own = load(QStringLiteral("pontra_") + name, folder);
  if (now.own == nullptr) return 0;
  now.language = language;
  return 1;
}

void removeTranslations() {
  Installed& now = installed();
  if (now.own) QCoreApplication::removeTranslator(now.own.get());
  if (now.qt) QCoreApplication::removeTranslator(now.qt.get());
  now.own.reset();
  now.qt.reset();
  now.language = "ja";
}

std::string currentLanguage() {
  return installed().language;
}

}  // namespace ui
