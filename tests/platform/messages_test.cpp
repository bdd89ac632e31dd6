#include "platform/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

struct LanguageCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* language;
};

class ChooseLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(ChooseLanguage, JapaneseOnlyForAJapaneseLocaleEnglishForEveryOther) {
  const LanguageCase& c = GetParam();
  auto env = [&](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(platform::chooseLanguage(env), c.language);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseLanguage,
    ::testing::Values(
        LanguageCase{"Japanese", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
        LanguageCase{"JapaneseWithoutCountry", {{"LANG", "ja"}}, "ja"},
        LanguageCase{"AmericanEnglish", {{"LANG", "en_US.UTF-8"}}, "en"},
        LanguageCase{"GermanGetsEnglish", {{"LANG", "de_DE.UTF-8"}}, "en"},
        LanguageCase{"CLocale", {{"LANG", "C"}}, "en"},
        LanguageCase{"CUtf8", {{"LANG", "C.UTF-8"}}, "en"}, LanguageCase{"NothingSet", {}, "en"},
        LanguageCase{"LcAllBeforeLang", {{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "ja"},
        LanguageCase{"LcMessagesBeforeLang",
                     {{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}},
                     "en"},
        LanguageCase{"LanguageListFirstKnownWins",
                     {{"LANGUAGE", "de:ja:en"}, {"LANG", "de_DE.UTF-8"}},
                     "ja"},
        LanguageCase{"LanguageListEnglishBeforeJapanese",
                     {{"LANGUAGE", "en_GB:ja"}, {"LANG", "ja_JP.UTF-8"}},
                     "en"},
        LanguageCase{"LanguageListWithNothingKnownGetsEnglish",
                     {{"LANGUAGE", "de:fr"}, {"LANG", "ja_JP.UTF-8"}},
                     "en"},
        LanguageCase{"LanguageListIgnoredInTheCLocale", {{"LANGUAGE", "ja"}, {"LANG", "C"}}, "en"},
        LanguageCase{
            "LanguageListReadOutsideTheCLocale", {{"LANGUAGE", "ja"}, {"LANG", "C.UTF-8"}}, "ja"}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) {
      return std::string(info.param.name);
    });

class Messages : public ::testing::Test {
 protected:
  void TearDown() override { platform::unloadMessages(); }
};

TEST_F(Messages, WithoutACatalogueEveryTextIsItself) {
  EXPECT_STREQ(platform::translate("設定１"), "設定１");
  EXPECT_EQ(platform::messageLanguage(), "ja");
}

TEST_F(Messages, TheEnglishCatalogueOfTheBuildTranslatesTheMarkedTexts) {
  ASSERT_EQ(platform::loadMessages(PONTRA_LOCALE_DIR, "en"), 1);
  EXPECT_EQ(platform::messageLanguage(), "en");
  EXPECT_STREQ(platform::translate("設定１"), "Setting 1");
  EXPECT_STREQ(platform::translate("TCP接続: %s ポート番号=%d"), "TCP connected: %s port=%d");
  // A text that is not in the catalogue, and the empty text, stay as they are.
  EXPECT_STREQ(platform::translate("どこにもない"), "どこにもない");
  EXPECT_STREQ(platform::translate(""), "");
  EXPECT_EQ(platform::translate(nullptr), nullptr);
  // Japanese needs no catalogue and brings back the sources' texts.
  ASSERT_EQ(platform::loadMessages(PONTRA_LOCALE_DIR, "ja"), 1);
  EXPECT_STREQ(platform::translate("設定１"), "設定１");
}

TEST_F(Messages, AMissingCatalogueIsSaidAndLeavesTheJapaneseTexts) {
  EXPECT_EQ(platform::loadMessages("/nonexistent/locale", "en"), 0);
  EXPECT_STREQ(platform::translate("設定１"), "設定１");
  EXPECT_EQ(platform::messageLanguage(), "ja");
}

TEST_F(Messages, ADamagedCatalogueIsNoCatalogue) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pontra-mo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "en" / "LC_MESSAGES");
  for (const std::string& bytes : {std::string("not a catalogue at all"),
                                   std::string("\xde\x12\x04\x95\0\0\0\0\x7f\0\0\0", 12)}) {
    std::ofstream(folder / "en" / "LC_MESSAGES" / "pontra.mo", std::ios::binary) << bytes;
    EXPECT_EQ(platform::loadMessages(folder.string(), "en"), 0);
    EXPECT_STREQ(platform::translate("設定１"), "設定１");
  }
  std::filesystem::remove_all(folder);
}

TEST(CatalogueFolder, IsTheShareFolderBesideTheProgramsFolder) {
  EXPECT_EQ(platform::catalogueFolder("/usr/bin"), "/usr/share/locale");
  EXPECT_EQ(platform::catalogueFolder("/home/u/.local/bin"), "/home/u/.local/share/locale");
}

}  // namespace
