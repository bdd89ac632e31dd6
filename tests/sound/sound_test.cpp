#include "platform/sound.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/qt/qtsound.h"
#include "platform/trace.h"
#include "tcp/soundnotifier.h"

namespace {

std::uint32_t u32(const QByteArray& b, int at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8) |
         (static_cast<std::uint8_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24);
}

std::uint16_t u16(const QByteArray& b, int at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

class RecordingPlayer : public platform::SoundPlayer {
 public:
  void play(int resourceId) override { played.push_back(resourceId); }
  std::vector<int> played;
};

// Installs a player for the test's length and releases the notifier after it.
class SoundNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setSoundPlayer(&player); }
  void TearDown() override {
    platform::setSoundPlayer(nullptr);
    SoundNotifier::releaseInstance();
  }
  RecordingPlayer player;
};

QCoreApplication& app() { return *QCoreApplication::instance(); }

}  // namespace

TEST(SoundResources, TheFourSoundsAreCompiledInAsPcmWave) {
  for (int id : {139, 140, 141, 142}) {
    SCOPED_TRACE(id);
    const char* path = platform::QtSoundPlayer::resourcePath(id);
    ASSERT_NE(nullptr, path);
    QFile file(QString::fromLatin1(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray b = file.readAll();
    ASSERT_GE(b.size(), 44);
    EXPECT_EQ("RIFF", b.left(4).toStdString());
    EXPECT_EQ(static_cast<std::uint32_t>(b.size() - 8), u32(b, 4));
    EXPECT_EQ("WAVE", b.mid(8, 4).toStdString());
    bool sawFormat = false;
    std::uint32_t dataBytes = 0;
    for (int at = 12; at + 8 <= b.size();) {
      std::string tag = b.mid(at, 4).toStdString();
      std::uint32_t size = u32(b, at + 4);
      ASSERT_LE(at + 8 + static_cast<qint64>(size), b.size()) << tag;
      if (tag == "fmt ") {
        sawFormat = true;
        EXPECT_EQ(1, u16(b, at + 8));  // PCM
        EXPECT_GE(u16(b, at + 10), 1);
        EXPECT_GT(u32(b, at + 12), 0u);
        EXPECT_TRUE(u16(b, at + 22) == 8 || u16(b, at + 22) == 16);
      } else if (tag == "data") {
        dataBytes = size;
      }
      at += 8 + static_cast<int>(size + (size & 1));
    }
    EXPECT_TRUE(sawFormat);
    EXPECT_GT(dataBytes, 0u);
  }
  EXPECT_EQ(nullptr, platform::QtSoundPlayer::resourcePath(143));
}

TEST_F(SoundNotifierTest, DisabledPlaysNothing) {
  SoundNotifier* sounds = SoundNotifier::getInstance();
  EXPECT_EQ(1, sounds->enabled);
  sounds->enabled = 0;
  sounds->playLinkUp();
  sounds->playLinkDown();
  sounds->playContactConnectable();
  sounds->playContactNotConnectable();
  EXPECT_TRUE(player.played.empty());
}

TEST_F(SoundNotifierTest, EnabledPlaysTheRightSounds) {
  SoundNotifier* sounds = SoundNotifier::getInstance();
  EXPECT_EQ(sounds, SoundNotifier::getInstance());
  struct Case {
    void (SoundNotifier::*op)();
    int id;
  } cases[] = {{&SoundNotifier::playLinkUp, 141},
               {&SoundNotifier::playLinkDown, 139},
               {&SoundNotifier::playContactConnectable, 140},
               {&SoundNotifier::playContactNotConnectable, 142}};
  for (const Case& c : cases) {
    player.played.clear();
    (sounds->*c.op)();
    EXPECT_EQ(std::vector<int>{c.id}, player.played);
  }
}

TEST_F(SoundNotifierTest, ReleaseGivesAFreshEnabledInstance) {
  SoundNotifier::getInstance()->enabled = 0;
  SoundNotifier::releaseInstance();
  SoundNotifier* again = SoundNotifier::getInstance();
  EXPECT_EQ(1, again->enabled);
  again->playLinkDown();
  EXPECT_EQ(std::vector<int>{139}, player.played);
}

TEST(QtSoundPlayer, PlaysCompiledSoundsAndRefusesUnknownIds) {
  app();
  platform::TraceCapture trace;
  platform::QtSoundPlayer player;
  player.play(139);
  player.play(141);  // replaces the one still playing
  player.play(999);
  QCoreApplication::processEvents();
  EXPECT_EQ(1, trace.count("SOUND RESOURCE NOT FOUND:999\n"));
  EXPECT_EQ(0, trace.count("SOUND RESOURCE NOT FOUND:139\n"));
  EXPECT_EQ(0, trace.count("SOUND RESOURCE NOT FOUND:141\n"));
}

// The application object lives on main's stack, as in the program: Qt Multimedia's audio engine
// must be torn down while it still exists, or the process can hang at exit.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
