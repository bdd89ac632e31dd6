/*
 * Checks the compiled-in sound resources, the notifier that maps link and contact events to sound
 * ids, and the Qt player that turns resources into files and plays them. The notifier tests
 * install a recording player, so they compare ids and play nothing. The Qt player tests redirect
 * ALSA, PulseAudio and, in one case, standard error for a scope, which makes playing fail in a
 * known way. Those tests need the application object that main creates before it runs them.
 */
#include "platform/sound.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qt/qtsound.h"
#include "platform/trace.h"
#include "tcp/soundnotifier.h"

namespace {

// Reads four bytes as a little-endian number: 24 08 00 00 (hex) gives 0x0824 = 2084. Each byte
// passes through uint8_t, since a signed char of 0x80 or more would spread its sign over the upper
// bits. The top byte is widened first because a shift by 24 can reach the sign bit of int.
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
  // The player is uninstalled before the member it points to goes away. Releasing the notifier
  // also drops its enabled flag, so a test that switched sounds off does not affect the next one.
  void TearDown() override {
    platform::setSoundPlayer(nullptr);
    SoundNotifier::releaseInstance();
  }
  RecordingPlayer player;
};

QCoreApplication& app() {
  return *QCoreApplication::instance();
}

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
    // Walks the chunks that follow the 12-byte header; a chunk needs at least its 8 bytes of tag
    // and size to be read.
    for (int at = 12; at + 8 <= b.size();) {
      std::string tag = b.mid(at, 4).toStdString();
      std::uint32_t size = u32(b, at + 4);
      // Has to hold before the position moves, otherwise a wrong size would carry the walk past
      // the end.
      ASSERT_LE(at + 8 + static_cast<qint64>(size), b.size()) << tag;
      if (tag == "fmt ") {
        sawFormat = true;
        EXPECT_EQ(1, u16(b, at + 8));  // PCM
        EXPECT_GE(u16(b, at + 10), 1);
        EXPECT_GT(u32(b, at + 12), 0u);
        // Bits per sample sit 14 bytes into the chunk body, which itself starts at offset 8.
        EXPECT_TRUE(u16(b, at + 22) == 8 || u16(b, at + 22) == 16);
      } else if (tag == "data") {
        dataBytes = size;
      }
      // RIFF pads a chunk of odd length with one byte that its size does not count: a size of 5
      // moves on by 8 + 6 = 14.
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

// Points ALSA at a card that does not exist and PulseAudio at a server that is not there, for
// the scope: the player meets no sound server and no card, and plays nothing aloud.
class NoSoundServer {
 public:
  NoSoundServer() {
    char pattern[] = "/tmp/pontra-nosound-XXXXXX";
    folder_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    std::ofstream(folder_ + "/alsa.conf") << "pcm.!default { type hw card nonexistent }\n"
                                             "ctl.!default { type hw card nonexistent }\n";
    ::setenv("ALSA_CONFIG_PATH", (folder_ + "/alsa.conf").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + folder_ + "/no-server").c_str(), 1);
  }
  ~NoSoundServer() {
    ::unsetenv("ALSA_CONFIG_PATH");
    ::unsetenv("PULSE_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder() const { return folder_; }

 private:
  std::string folder_;
};

// What the process writes on standard error while it lives.
class StderrCapture {
 public:
  // Flushes first so that text already buffered goes to the old target, then keeps a duplicate of
  // descriptor 2 for restore() and puts the file in its place. Working on the descriptor also
  // catches libraries that write to it without going through stderr.
  explicit StderrCapture(const std::string& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, since restore() flushes what is still buffered into the file.
  // Output written after this call is not captured.
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  // Does its work once: saved_ becomes -1, so the destructor has nothing left to do after text().
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

TEST(QtSoundPlayer, WritesTheFourSoundsIntoAPrivateFolderAndRemovesThem) {
  app();
  NoSoundServer none;
  std::string folder;
  {
    // The inner scope ends the player's life, so that the removal of its folder can be checked
    // afterwards.
    platform::QtSoundPlayer player;
    for (int id : {139, 140, 141, 142}) {
      SCOPED_TRACE(id);
      std::string path = player.soundFile(id);
      ASSERT_FALSE(path.empty());
      QFile resource(QString::fromLatin1(platform::QtSoundPlayer::resourcePath(id)));
      ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str(), resource.readAll().toStdString());
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      folder = std::filesystem::path(path).parent_path().string();
    }
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(player.soundFile(143), "");
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(QtSoundPlayer, WithoutASoundServerItIsSilentOnStandardErrorAndTracesWhy) {
  app();
  NoSoundServer none;
  platform::TraceCapture trace;
  // Declared after none, so it is destroyed first, while the folder holding its file still exists.
  StderrCapture err(none.folder() + "/stderr");
  {
    platform::QtSoundPlayer player;
    player.play(139);
    player.play(141);  // replaces the one still playing
    player.play(999);
  }
  // Read after the player is gone, so output from its destructor counts too.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(1, trace.count("SOUND RESOURCE NOT FOUND:999\n"));
  EXPECT_EQ(0, trace.count("SOUND RESOURCE NOT FOUND:139\n"));
  // Why nothing was heard is a trace line, seen in debug mode.
  EXPECT_GE(trace.countContaining("SOUND PLAY FAILED:139 "), 1) << trace.all();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Comes after InitGoogleTest, which has taken its own flags out of argv by now.
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
