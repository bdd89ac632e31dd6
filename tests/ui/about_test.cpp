#include <QDesktopServices>
#include <QUrl>
#include <iterator>

#include "support/versionline.h"
#include "ui/caboutdlg.h"
#include "ui/versiontext.h"
#include "ui_fixture.h"

namespace {

TEST(VersionText, ProductVersionFromTheTable) {
  EXPECT_STREQ(getVersionText(), "Ver.:2, 1, 3, 138");
}

TEST(VersionText, ReadsTheTableOnce) {
  // This first call makes sure the table has been read, so the count taken next must stay put
  // through another call and two dialogs.
  getVersionText();
  int reads = versiontext::tableReads();
  EXPECT_GE(reads, 1);
  getVersionText();
  CAboutDlg first;
  first.OnInitDialog();
  CAboutDlg second;
  second.OnInitDialog();
  EXPECT_EQ(versiontext::tableReads(), reads);
  EXPECT_EQ(first.versionLine(), second.versionLine());
}

TEST(VersionText, EveryProgramsVersionLineIsTheAboutDialogs) {
  CAboutDlg about;
  about.OnInitDialog();
  EXPECT_EQ(programVersionLine(), about.versionLine().toStdString());
  EXPECT_EQ(programVersionLine(), "PontraForCVS Ⅱ Ver.:2- 1- 3- 138");
}

TEST(VersionText, FromTableCases) {
  const versiontable::Entry withVersion[] = {{"FileVersion", "9"}, {"ProductVersion", "1;2,3"}};
  const versiontable::Entry withoutVersion[] = {{"FileVersion", "9"}};
  EXPECT_EQ(versiontext::fromTable("041104b0", withVersion, std::size(withVersion)), "Ver.:1;2,3");
  EXPECT_EQ(versiontext::fromTable("", withVersion, std::size(withVersion)), "");
  EXPECT_EQ(versiontext::fromTable("041104b0", withoutVersion, std::size(withoutVersion)), "Ver.:");
}

TEST(AboutDlg, VersionLineReplacesCommasAndSemicolons) {
  // Commas become hyphens and semicolons become periods; spaces stay, so "2, 1" turns into "2- 1".
  EXPECT_EQ(CAboutDlg::makeVersionLine("Ver.:2, 1, 3, 138"), "PontraForCVS Ⅱ Ver.:2- 1- 3- 138");
  EXPECT_EQ(CAboutDlg::makeVersionLine("Ver.:1;2,3"), "PontraForCVS Ⅱ Ver.:1.2-3");
  EXPECT_EQ(CAboutDlg::makeVersionLine(""), "PontraForCVS Ⅱ ");
}

TEST(AboutDlg, ShowsTheLineAndTitle) {
  CAboutDlg dialog;
  EXPECT_EQ(dialog.versionLine(), "PontraForCVS Version 1.0");
  dialog.OnInitDialog();
  EXPECT_EQ(dialog.versionLine(), "PontraForCVS Ⅱ Ver.:2- 1- 3- 138");
  EXPECT_EQ(dialog.windowTitle(), "PontraForCVSのﾊﾞｰｼﾞｮﾝ情報");
}

// Qt calls a URL handler as a slot looked up by name, hence the QObject, Q_OBJECT and the moc
// include at the end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

TEST(AboutDlg, LinkOpensTheHomePage) {
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  CAboutDlg dialog;
  dialog.onLinkClicked();
  // Unregistered before the ASSERT, which may return early and destroy the recorder.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(recorder.opened.size(), 1);
  EXPECT_EQ(recorder.opened[0], QUrl("https://example.com/"));
}

}  // namespace

#include "about_test.moc"
