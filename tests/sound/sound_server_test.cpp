// The sounds against a sound server. Twenty event sounds in a row, played by the program's own
// player and recorded on a private PulseAudio null sink: every event is heard, whole, and is the
// sound of its event (skipped, with the reason, where PulseAudio cannot run). And the real
// program without a sound server: nothing about audio on standard error, a trace line in debug
// mode only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/qt/qtsound.h"
#include "platform/sound.h"
#include "pulse_recorder.h"
#include "tcp/soundnotifier.h"

namespace {

using soundcheck::Sound;

struct Event {
  void (SoundNotifier::*play)();
  int id;
};

constexpr Event kUp{&SoundNotifier::playLinkUp, SoundNotifier::kLinkUp};
constexpr Event kDown{&SoundNotifier::playLinkDown, SoundNotifier::kLinkDown};
constexpr Event kYes{&SoundNotifier::playContactConnectable, SoundNotifier::kContactConnectable};
constexpr Event kNo{&SoundNotifier::playContactNotConnectable,
                    SoundNotifier::kContactNotConnectable};
// Each sound five times, in an order where every sound follows every other one.
constexpr Event kEvents[] = {kUp, kYes, kNo,  kDown, kYes, kYes,  kNo,   kUp,  kDown, kNo,
                             kUp, kUp,  kYes, kDown, kNo,  kDown, kDown, kYes, kNo,   kUp};
// Longer than the longest sound (0.3 s) by more than the pause that ends a sound.
constexpr int kSpacingMs = 500;

// Real time passes with the window thread's events handled, as in the program.
void pass(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::map<int, Sound> referenceSounds() {
  std::map<int, Sound> refs;
  for (int id : {139, 140, 141, 142}) {
    std::ifstream in(std::string(PONTRA_SOUND_DIR) + "/" + std::to_string(id) + ".wav",
                     std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    int rate = 0;
    std::vector<std::int16_t> samples = soundcheck::readWave(bytes.str(), &rate);
    std::vector<Sound> found = soundcheck::findSounds(samples, rate);
    if (found.size() == 1) refs[id] = found[0];
  }
  return refs;
}

// The reference sound nearest in pitch at its start and its end.
int identify(const Sound& heard, const std::map<int, Sound>& refs) {
  int best = 0;
  int bestDistance = 1 << 30;
  for (const auto& [id, ref] : refs) {
    int distance = std::abs(heard.firstHz - ref.firstHz) + std::abs(heard.lastHz - ref.lastHz);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = id;
    }
  }
  return best;
}

TEST(RecordedSounds, TwentyEventsGiveTwentyWholeSoundsEachTheRightOne) {
  std::map<int, Sound> refs = referenceSounds();
  ASSERT_EQ(refs.size(), 4u) << "the four sounds are single tones or beeps";
  soundcheck::PulseRecorder pulse;
  std::string reason;
  if (!pulse.start(&reason)) GTEST_SKIP() << reason;

  platform::QtSoundPlayer player;
  platform::setSoundPlayer(&player);
  SoundNotifier* sounds = SoundNotifier::getInstance();
  sounds->enabled = 1;
  ASSERT_TRUE(pulse.startRecording(&reason)) << reason;
  pass(300);
  for (const Event& event : kEvents) {
    (sounds->*event.play)();
    pass(kSpacingMs);
  }
  pass(300);
  std::vector<Sound> heard =
      soundcheck::findSounds(pulse.stopRecording(), soundcheck::PulseRecorder::kRate);
  SoundNotifier::releaseInstance();
  platform::setSoundPlayer(nullptr);

  int whole = 0;
  std::size_t n = std::min(heard.size(), std::size(kEvents));
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const Sound& h = heard[i];
    int id = identify(h, refs);
    double share = h.length / refs[id].length;
    std::printf("sound %2zu at %6.3f s: %3d, %.3f s of %.3f s (%3.0f %%), %d -> %d Hz\n", i + 1,
                h.start, id, h.length, refs[id].length, share * 100, h.firstHz, h.lastHz);
    if (i < n && id == kEvents[i].id && share >= 0.9) ++whole;
  }
  std::printf("%d of %zu events heard whole and right; %zu sounds recorded\n", whole,
              std::size(kEvents), heard.size());
  EXPECT_EQ(heard.size(), std::size(kEvents));
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("event " + std::to_string(i + 1));
    int id = identify(heard[i], refs);
    EXPECT_EQ(id, kEvents[i].id);
    EXPECT_GE(heard[i].length, 0.9 * refs[kEvents[i].id].length);
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with extra environment, its output into files; returns its pid.
pid_t run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& out, const std::string& err) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(o, 1);
  ::dup2(e, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The exit code, or -1 when the process did not end within the time (it is then killed).
int waitExit(pid_t pid, int timeoutMs) {
  int status = 0;
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Lines of text that speak of audio.
std::vector<std::string> audioLines(const std::string& text) {
  std::vector<std::string> found;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"alsa", "pulse", "audio", "sound", "canberra", "pcm"}) {
      if (lower.find(word) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

TEST(SoundStartUp, WithoutASoundServerTheProgramSaysNothingAboutAudioOutsideDebugMode) {
  char pattern[] = "/tmp/pontra-nosound-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string top = pattern;
  std::filesystem::create_directories(top + "/app");
  std::filesystem::create_directories(top + "/run");
  std::filesystem::create_directories(top + "/desktop");
  std::filesystem::permissions(top + "/run", std::filesystem::perms::owner_all);
  std::filesystem::permissions(top + "/desktop", std::filesystem::perms::owner_all);
  std::filesystem::copy_file(PONTRA_BINARY, top + "/app/pontra");
  std::ofstream(top + "/app/PontraForCVS.ini") << "[SYSTEM]\nAPPMODE=1\nSOUNDMODE=1\n";
  // A card that does not exist and a sound server that is not there.
  std::ofstream(top + "/alsa.conf") << "pcm.!default { type hw card nonexistent }\n"
                                       "ctl.!default { type hw card nonexistent }\n";
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                  "PONTRA_MESSAGEBOX=stderr",
                                  "QB_DESKTOP=" + top + "/desktop",
                                  "XDG_RUNTIME_DIR=" + top + "/run",
                                  "ALSA_CONFIG_PATH=" + top + "/alsa.conf",
                                  "PULSE_SERVER=unix:" + top + "/no-server"};
  std::string ctl = PONTRACTL_BINARY;
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-X473" : "no switch");
    std::vector<std::string> argv = {top + "/app/pontra"};
    if (debug) argv.push_back("-X473");
    pid_t pid = run(argv, env, top + "/out", top + "/err");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = std::filesystem::exists(top + "/desktop/" + std::to_string(pid) + ".sock");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << readAll(top + "/err");
    // Two contact steps, each with its sound (142: nobody to step to), then quit.
    for (const char* command : {"select", "select", "quit"}) {
      pid_t c = run({ctl, command, "--desktop", top + "/desktop"}, {}, top + "/ctl.out",
                    top + "/ctl.err");
      EXPECT_EQ(waitExit(c, 5000), 0) << command << readAll(top + "/ctl.err");
      if (std::string(command) == "select") pass(300);
    }
    EXPECT_EQ(waitExit(pid, 10000), 0);
    std::string out = readAll(top + "/out");
    std::string err = readAll(top + "/err");
    EXPECT_EQ(audioLines(err), std::vector<std::string>{}) << err;
    if (debug) {
      EXPECT_NE(out.find("SOUND PLAY FAILED:142 "), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
