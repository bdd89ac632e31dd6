// The windows under the styles a Linux desktop may bring, dark ones included: no text is cut,
// and every text on a colour of the program's own keeps the colour the program gives it.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <cmath>

#include "ui/caboutdlg.h"
#include "ui/cappmodedlg.h"
#include "ui/cbutton.h"
#include "ui/cclientdlg.h"
#include "ui/ccontactcombo.h"
#include "ui/centriesdlg.h"
#include "ui/cpropatydlg.h"
#include "ui/cserverdlg.h"
#include "ui_fixture.h"

namespace {

// The style (and its palette) for one scope; the test program's own afterwards.
class StyleScope {
 public:
  explicit StyleScope(const QString& name) : oldStyle_(QApplication::style()->name()) {
    oldPalette_ = QApplication::palette();
    if (name == "default") {
      ok_ = true;  // the style and palette the program starts with
    } else if (name == "fusion-dark") {
      ok_ = apply("Fusion");
      QPalette dark;
      for (auto role : {QPalette::Window, QPalette::Button, QPalette::AlternateBase})
        dark.setColor(role, QColor(53, 53, 53));
      dark.setColor(QPalette::Base, QColor(35, 35, 35));
      for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, Qt::white);
      dark.setColor(QPalette::Link, QColor(42, 130, 218));
      dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
      QApplication::setPalette(dark);
    } else {
      ok_ = apply(name);
      if (ok_) QApplication::setPalette(QApplication::style()->standardPalette());
    }
  }
  ~StyleScope() {
    QApplication::setStyle(QStyleFactory::create(oldStyle_));
    QApplication::setPalette(oldPalette_);
  }
  bool ok() const { return ok_; }

 private:
  static bool apply(const QString& name) {
    QStyle* style = QStyleFactory::create(name);
    if (style == nullptr) return false;
    // QApplication takes ownership of the style, so it is not deleted here.
    QApplication::setStyle(style);
    return true;
  }
  QString oldStyle_;
  QPalette oldPalette_;
  bool ok_ = false;
};

// Removes everything between angle brackets, so a rich-text link is measured by its visible words
// alone. Character entities are left as written.
QString plainText(QString text) {
  text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
  return text;
}

// Where each text-carrying control of a window would cut its text, one line per control.
std::vector<std::string> cutTexts(QWidget& window) {
  std::vector<std::string> cut;
  auto report = [&](QWidget* w, const QString& text, const QRect& room) {
    QFontMetrics metrics(w->font());
    // As drawn: a mnemonic's "&" takes no room.
    int width = metrics.size(Qt::TextShowMnemonic, text).width();
    if (width > room.width() || metrics.height() > room.height() + 1)
      cut.push_back(text.toStdString() + ": needs " + std::to_string(width) + "x" +
                    std::to_string(metrics.height()) + ", has " + std::to_string(room.width()) +
                    "x" + std::to_string(room.height()));
  };
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window)) continue;
    if (auto* button = dynamic_cast<CButton*>(w)) {
      report(w, button->text(), button->labelRect());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton option;
      option.initFrom(button);
      option.text = button->text();
      report(w, button->text(),
             button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button));
    } else if (qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w)) {
      auto* button = static_cast<QAbstractButton*>(w);
      QStyleOptionButton option;
      option.initFrom(button);
      option.text = button->text();
      QStyle::SubElement element = qobject_cast<QCheckBox*>(w) != nullptr
                                       ? QStyle::SE_CheckBoxContents
                                       : QStyle::SE_RadioButtonContents;
      report(w, button->text(), button->style()->subElementRect(element, &option, button));
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty() || label->pixmap().isNull() == false) continue;
      QRect room =
          label->contentsRect().adjusted(label->indent() > 0 ? label->indent() : 0, 0, 0, 0);
      report(w, plainText(label->text()), room);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // What the field shows: its text, or the greyed hint while it is empty.
      QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
      if (text.isEmpty()) text = QStringLiteral("Xg");
      QStyleOptionFrame option;
      option.initFrom(edit);
      option.rect = edit->rect();
      option.lineWidth =
          edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
      option.midLineWidth = 0;
      option.state |= QStyle::State_Sunken;
      QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
      QMargins margins = edit->textMargins();
      // The field keeps two pixels free on either side of its text.
      room = room.marginsRemoved(margins).adjusted(2, 0, -2, 0);
      report(w, text, room);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      QStyleOptionGroupBox option;
      option.initFrom(group);
      option.text = group->title();
      option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
      option.textAlignment = group->alignment();
      report(w, group->title(),
             group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                            group));
    }
  }
  return cut;
}

const char* const kStyles[] = {"default", "Fusion", "Adwaita", "Adwaita-Dark", "fusion-dark"};

class StylesTest : public UiTest {};

// In both languages: the English texts are longer than the Japanese ones the templates were
// measured for.
TEST_F(StylesTest, NoTextIsCutInAnyWindow) {
  for (const char* name : kStyles) {
    for (const char* language : {"ja", "en"}) {
      SCOPED_TRACE(std::string(name) + " " + language);
      StyleScope style(QString::fromLatin1(name));
      ASSERT_TRUE(style.ok()) << name << " is not installed (scripts/deps: adwaita-qt6)";
      LanguageScope texts(language);
      ASSERT_TRUE(texts.loaded()) << language;
      auto engine = makeEngine();
      engine->addContact("alice", 2, 1);
      for (int mode : {1, 0}) {
        settings_->setAppMode(mode);
        std::unique_ptr<CGateDlg> panel;
        if (mode == 1) {
          panel = std::make_unique<CClientDlg>();
        } else {
          panel = std::make_unique<CServerDlg>();
        }
        panel->setSettings(settings_.get());
        panel->setEngine(engine.get());
        panel->createPanel(nullptr);
        panel->updateSelectedUser();
        panel->onTimer1();
        EXPECT_EQ(cutTexts(*panel), std::vector<std::string>{}) << "panel, mode " << mode;
        // A kept gate that shut: the line that says it waits is shown whole.
        engine->openGate();
        engine->anyStream = 1;
        engine->notifyStreamChange();
        panel->setGateState(1);
        engine->anyStream = 0;
        engine->notifyStreamChange();
        panel->setGateState(0);
        for (int i = 0; i <= CMsg::kMessageRefreshes; ++i) panel->onTimer1();
        EXPECT_EQ(panel->controlText(CGateDlg::kStatusLine).toStdString(),
                  panel->statusText().toStdString())
            << "mode " << mode;
        EXPECT_EQ(cutTexts(*panel), std::vector<std::string>{}) << "waiting panel, mode " << mode;
        engine->closeGate();
        panel->destroyPanel();

        CPropatyDlg propaty;
        propaty.setSettings(settings_.get());
        propaty.setEngine(engine.get());
        propaty.OnInitDialog();
        propaty.show();
        EXPECT_EQ(cutTexts(propaty), std::vector<std::string>{})
            << "property dialog, mode " << mode;
      }
      // The longest port in both port fields, texts and hints in the others.
      QB_TUNNELENTRY git = settings_->getEntry(1);
      git.setEnabled(1);
      git.setName("git");
      git.setClientPortText("65535");
      git.setServerPortText("65535");
      git.setAllow("alice, bob");
      settings_->setEntry(git);
      for (int mode : {1, 0}) {
        settings_->setAppMode(mode);
        CEntriesDlg entries;
        entries.setSettings(settings_.get());
        entries.OnInitDialog();
        entries.show();
        EXPECT_EQ(cutTexts(entries), std::vector<std::string>{}) << "entries dialog, mode " << mode;
      }
      CAppModeDlg appMode;
      appMode.show();
      EXPECT_EQ(cutTexts(appMode), std::vector<std::string>{}) << "mode dialog";
      CAboutDlg about;
      about.OnInitDialog();
      about.show();
      EXPECT_EQ(cutTexts(about), std::vector<std::string>{}) << "about dialog";
    }
  }
}

// Where a style needs more room the entries dialog grows: its controls still lie inside it, one
// beside the other, in rows and columns as in the template.
TEST_F(StylesTest, TheEntriesDialogsControlsLieApartInsideIt) {
  for (const char* name : kStyles) {
    SCOPED_TRACE(name);
    StyleScope style(QString::fromLatin1(name));
    ASSERT_TRUE(style.ok()) << name;
    CEntriesDlg entries;
    entries.setSettings(settings_.get());
    entries.OnInitDialog();
    entries.show();
    QList<QWidget*> controls = entries.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_GE(controls.size(), 5 * 7);
    for (QWidget* a : controls) {
      EXPECT_TRUE(entries.rect().contains(a->geometry())) << a->metaObject()->className();
      for (QWidget* b : controls) {
        if (a == b) continue;
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << plainText(a->property("text").toString()).toStdString() << " and "
            << plainText(b->property("text").toString()).toStdString();
      }
    }
    for (int i = 1; i < QB_TUNNELENTRY::kEntries; ++i) {
      const CEntriesDlg::Row& above = entries.row(i - 1);
      const CEntriesDlg::Row& row = entries.row(i);
      EXPECT_GT(row.name->y(), above.name->geometry().bottom());
      EXPECT_NEAR(row.name->height(), above.name->height(), 1);  // dialog units round
      EXPECT_EQ(row.clientPort->x(), above.clientPort->x());
      EXPECT_EQ(row.ftp->x(), above.ftp->x());
      // The number's box sits level with its fields.
      EXPECT_NEAR(row.enabled->geometry().center().y(), row.name->geometry().center().y(), 1);
    }
  }
}

double contrast(const QColor& a, const QColor& b);

// Some styles draw an editable box that is lower than they like without frame and arrow, as a
// plain field; the contact box is drawn with both under every style.
TEST_F(StylesTest, TheContactBoxHasItsFrameAndArrowUnderEveryStyle) {
  for (const char* name : kStyles) {
    SCOPED_TRACE(name);
    StyleScope style(QString::fromLatin1(name));
    ASSERT_TRUE(style.ok()) << name;
    auto engine = makeEngine();
    engine->addContact("alice", 2, 1);
    settings_->setAppMode(1);
    settings_->setAutoConnectUser("alice");
    CPropatyDlg dialog;
    dialog.setSettings(settings_.get());
    dialog.setEngine(engine.get());
    dialog.OnInitDialog();
    dialog.show();
    QComboBox* combo = dialog.contactCombo();
    QImage framed = combo->grab().toImage();
    combo->setFrame(false);
    QImage frameless = combo->grab().toImage();
    combo->setFrame(true);
    EXPECT_NE(framed, frameless) << "the style draws the box without its frame";
    // The arrow: something drawn in its square that stands out from the square's ground.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = true;
    option.frame = true;
    QRect arrow = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                 QStyle::SC_ComboBoxArrow, combo);
    ASSERT_TRUE(arrow.isValid());
    QColor ground(framed.pixel(arrow.right() - 1, arrow.center().y()));
    int marked = 0;
    for (int y = arrow.top(); y <= arrow.bottom(); ++y)
      for (int x = arrow.left(); x <= arrow.right(); ++x)
        if (contrast(QColor(framed.pixel(x, y)), ground) > 2.0) ++marked;
    EXPECT_GE(marked, 6) << "no arrow in " << arrow.width() << "x" << arrow.height();
    // The box stays inside its group, above the buttons.
    EXPECT_LT(combo->geometry().bottom(), dialog.okButton()->geometry().top());
  }
}

// The contrast of two colours as the web's accessibility rules count it (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      // Turns an sRGB component into linear light, with a straight line near black and a power
      // curve above it: 0.5 becomes about 0.214.
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double la = luminance(a), lb = luminance(b);
  // Lighter over darker makes the order of the arguments irrelevant. White and black give 1.05 /
  // 0.05 = 21, two equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of a text as painted: the pixel of the area farthest from its ground.
QColor inkOf(const QImage& image, const QRect& area, const QColor& ground) {
  QColor ink = ground;
  // Below any real distance, so the first pixel is always taken. In an area without text the
  // result is the ground itself, whose contrast of 1 then fails the caller's check.
  int best = -1;
  // QRect's bottom() and right() are the last row and column inside the area, hence <= in both
  // loops.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      QColor c(image.pixel(x, y));
      // The squared distance is enough for a comparison. Smoothed edges mix ink and ground and so
      // lie nearer the ground than a full stroke does.
      int d = (c.red() - ground.red()) * (c.red() - ground.red()) +
              (c.green() - ground.green()) * (c.green() - ground.green()) +
              (c.blue() - ground.blue()) * (c.blue() - ground.blue());
      if (d > best) {
        best = d;
        ink = c;
      }
    }
  }
  return ink;
}

TEST_F(StylesTest, TextsOnTheProgramsColoursKeepTheirOwnColour) {
  auto engine = makeEngine();
  engine->addContact("alice", 2, 1);
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    // Kept across the styles but begun anew for each mode, since the two modes have different
    // colours.
    std::vector<QColor> first;
    for (const char* name : kStyles) {
      SCOPED_TRACE(name);
      StyleScope style(QString::fromLatin1(name));
      ASSERT_TRUE(style.ok());
      settings_->setAppMode(mode);
      std::unique_ptr<CGateDlg> panel;
      if (mode == 1) {
        panel = std::make_unique<CClientDlg>();
      } else {
        panel = std::make_unique<CServerDlg>();
      }
      panel->setSettings(settings_.get());
      panel->setEngine(engine.get());
      panel->createPanel(nullptr);
      panel->updateSelectedUser();
      CLogoDlg& bar = panel->statusBar();
      QImage picture = bar.grab().toImage();
      QColor ground = bar.backgroundColor();
      std::vector<QColor> seen;
      // The mode text and the link, as painted on the bar's orange or yellow.
      for (QLabel* label : bar.findChildren<QLabel*>()) {
        // geometry() is in the parent's coordinates, which are those of the picture for a label
        // lying directly in the bar.
        QColor ink = inkOf(picture, label->geometry(), ground);
        // 4.5 is the least contrast the WCAG asks of normal text at level AA.
        EXPECT_GE(contrast(ink, ground), 4.5) << plainText(label->text()).toStdString();
        seen.push_back(ink);
      }
      for (int id : {CGateDlg::kTcpIndicator, CGateDlg::kPeerIndicator, CGateDlg::kUserName,
                     CGateDlg::kStatusLine}) {
        QWidget* w = panel->control(id);
        // These colours are read from the palette, not from pixels, so a style that brings its own
        // would show up here.
        seen.push_back(w->palette().color(QPalette::WindowText));
        seen.push_back(w->palette().color(QPalette::Window));
      }
      // The same colours under every style.
      if (first.empty()) {
        // The first style sets the reference. The four controls above always add eight colours, so
        // seen is not empty and this branch runs once per mode. Later styles are compared place by
        // place.
        first = seen;
      } else {
        EXPECT_EQ(seen, first);
      }
      panel->destroyPanel();
    }
  }
}

}  // namespace
