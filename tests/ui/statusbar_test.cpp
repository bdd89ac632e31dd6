/*
 * Paints the status bar and its LED into images and compares single pixels, and checks the bar's
 * mode text, property button and link. Small recording classes note the calls they get, so a test
 * can compare order and content afterwards. The last test builds a whole client panel on the
 * UiTest fixture to check where the bar and LED lie; the others need only the widgets.
 */
#include <QDesktopServices>
#include <QImage>
#include <QPushButton>
#include <QUrl>

#include "ui/cclientdlg.h"
#include "ui/cled.h"
#include "ui/clogodlg.h"
#include "ui_fixture.h"

namespace {

// The widget stays shown afterwards, so a test can change it and call grab() again without a
// second show().
QImage picture(QWidget& widget) {
  widget.show();
  return widget.grab().toImage();
}

TEST(CLed, DrawsAWhiteRingAroundTheStateColour) {
  struct Case {
    int state;
    QColor core;
  };
  // States outside 0 to 3, here 7 and -1, must draw the same green as state 0.
  for (Case c :
       {Case{0, QColor(0, 255, 0)}, Case{1, QColor(0, 0, 255)}, Case{2, QColor(255, 0, 0)},
        Case{3, QColor(255, 255, 0)}, Case{7, QColor(0, 255, 0)}, Case{-1, QColor(0, 255, 0)}}) {
    CLed led;
    led.setCellColor(CLogoDlg::ledCellColor());
    led.resize(26, 14);
    led.setState(c.state);
    QImage image = picture(led);
    int midY = image.height() / 2;
    EXPECT_EQ(QColor(image.pixel(image.width() / 2, midY)), c.core) << "state " << c.state;
    EXPECT_EQ(QColor(image.pixel(0, midY)), QColor(0, 0, 0)) << "outline";
    EXPECT_EQ(QColor(image.pixel(1, midY)), QColor(255, 255, 255)) << "ring";
    // The rounded corner leaves the cell's own colour.
    EXPECT_EQ(QColor(image.pixel(0, 0)), CLogoDlg::ledCellColor());
  }
}

class Listener : public CLogoDlgListener {
 public:
  // The vector is borrowed and must outlive the listener. Two listeners sharing one vector record
  // the order of calls between them.
  Listener(std::vector<int>* calls, int id) : calls_(calls), id_(id) {}
  void onPropaty() override { calls_->push_back(id_); }

 private:
  std::vector<int>* calls_;
  int id_;
};

TEST(CLogoDlg, ModeTextAndColourFollowTheMode) {
  CLogoDlg bar;
  EXPECT_EQ(bar.clientMode(), 0);
  bar.setServerMode(2401);
  EXPECT_EQ(bar.modeText(), "Server [2401]");
  QImage server = picture(bar);
  // The row is used again for the client picture, which relies on the bar keeping its height when
  // the mode changes.
  int y = server.height() / 2;
  EXPECT_EQ(QColor(server.pixel(server.width() - 3, y)), QColor(255, 255, 0));
  EXPECT_EQ(QColor(server.pixel(0, y)), QColor(255, 255, 255)) << "white frame";
  bar.setClientMode(2401);
  EXPECT_EQ(bar.modeText(), "Client [2401]");
  EXPECT_EQ(bar.clientMode(), 1);
  QImage client = bar.grab().toImage();
  EXPECT_EQ(QColor(client.pixel(client.width() - 3, y)), QColor(253, 140, 2));
}

TEST(CLogoDlg, PropertyButtonCallsEveryListenerInOrder) {
  CLogoDlg bar;
  std::vector<int> calls;
  Listener first(&calls, 1);
  Listener second(&calls, 2);
  bar.addListener(&first);
  bar.addListener(&second);
  // A listener added twice is called twice, which gives 1, 2, 1.
  bar.addListener(&first);
  bar.propatyButton()->click();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
}

class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

TEST(CLogoDlg, LinkOpensTheHomePage) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("https", &sink, "open");
  CLogoDlg bar;
  bar.onLinkClicked();
  // The handler is registered for the whole process and points at a local object, so it has to go
  // before sink does.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(sink.opened.size(), 1);
  EXPECT_EQ(sink.opened[0], QUrl("https://example.com/"));
}

TEST_F(UiTest, StatusBarFitsThePanelWithTheLedInside) {
  auto engine = makeEngine();
  CClientDlg panel;
  panel.setSettings(settings_.get());
  panel.setEngine(engine.get());
  panel.createPanel(nullptr);
  CLogoDlg& bar = panel.statusBar();
  EXPECT_EQ(bar.width(), panel.width());
  QRect led = bar.led().geometry();
  EXPECT_GT(led.width(), 0);
  // QRect::right() is left + width - 1, hence the limit of width() - 1.
  EXPECT_LE(led.right(), bar.width() - 1);
  // The bar covers the band above the controls.
  EXPECT_LE(bar.height(), panel.control(CGateDlg::kOpenButton)->y());
  panel.destroyPanel();
}

}  // namespace

#include "statusbar_test.moc"
