/*
 * Runs pulseaudio and parec as child processes and turns recorded or stored audio into a list of
 * sounds with time, length and pitch. start() must succeed before startRecording(), since it
 * creates the folder and sets the environment through which parec finds the server.
 * stopRecording() ends parec and loads its raw file, which findSounds() can then analyse.
 * findSounds() and readWave() need no server and work on plain data.
 */
#include "pulse_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace soundcheck {

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without PATH the two usual system folders are searched.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv with its standard output to out (and its standard error to err), in env added to
// this process's environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out, const std::string& err) {
  // The parent returns here with the child's pid, or -1 if the fork failed, which stop() ignores.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // putenv keeps the pointer instead of copying. The strings stay valid because the child leaves
  // this function by exec or _exit.
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The copies made by dup2 do not inherit close-on-exec, so the program keeps 1 and 2 while the
  // original descriptors close.
  if (o >= 0) ::dup2(o, 1);
  if (e >= 0) ::dup2(e, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp needs the closing null. It returns only on failure, and the child then ends with 127.
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Takes the pid by reference and sets it to -1, so a second call does nothing: the destructor may
// follow stopRecording().
void stop(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  // Allows 200 x 10 ms, about two seconds, for an orderly end before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pitch from the zero crossings of a stretch of samples.
int pitch(const std::int16_t* samples, std::size_t count, int rate) {
  if (count < 2) return 0;
  // A full wave crosses zero twice. With 882 samples at 22050 per second (0.04 s), 80 crossings
  // make 40 waves, so 1000 Hz. Adding 0.5 rounds to the nearest whole number.
  int crossings = 0;
  for (std::size_t i = 1; i < count; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return static_cast<int>(crossings / 2.0 / (static_cast<double>(count) / rate) + 0.5);
}

}  // namespace

PulseRecorder::PulseRecorder() = default;

PulseRecorder::~PulseRecorder() {
  // The recorder goes first, while its server is still running; the folder both write to is
  // removed last.
  stop(recorder_, SIGINT);
  stop(server_, SIGTERM);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool PulseRecorder::start(std::string* reason) {
  for (const char* program : {"pulseaudio", "parec"}) {
    if (!onPath(program)) {
      *reason = std::string(program) + " is not installed (Debian: pulseaudio, pulseaudio-utils)";
      return false;
    }
  }
  char pattern[] = "/tmp/pontra-pulse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *reason = "no temporary folder";
    return false;
  }
  // Stored at once, so the destructor removes the folder even if a later step fails.
  folder_ = pattern;
  std::filesystem::create_directories(folder_ + "/run");
  std::filesystem::create_directories(folder_ + "/state");
  std::string socket = folder_ + "/native";
  // With --daemonize=no the server stays our direct child, so this pid can be waited for and
  // stopped.
  server_ =
      spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr", "-L",
             "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
             "module-null-sink sink_name=check rate=22050 channels=1"},
            {"HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_ + "/run",
             "PULSE_RUNTIME_PATH=" + folder_ + "/run", "PULSE_STATE_PATH=" + folder_ + "/state"},
            "/dev/null", folder_ + "/server.log");
  // Waits up to five seconds for the socket, and less if the server exits early. That exit has
  // then been reaped, so the pid is cleared and stop() cannot signal an unrelated process.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    if (::waitpid(server_, nullptr, WNOHANG) == server_) {
      server_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(socket)) {
    std::string log = readAll(folder_ + "/server.log");
    *reason =
        "PulseAudio did not start here: " + log.substr(log.size() > 300 ? log.size() - 300 : 0);
    return false;
  }
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  ::setenv("PULSE_SINK", "check", 1);
  return true;
}

bool PulseRecorder::startRecording(std::string* reason) {
  recorder_ = spawn({"parec", "--latency-msec=10", "-d", "check.monitor", "--raw", "--format=s16le",
                     "--rate=22050", "--channels=1"},
                    {}, folder_ + "/recording.raw", folder_ + "/parec.log");
  // The recording runs once the first silence has been written.
  for (int i = 0; i < 300; ++i) {
    std::error_code error;
    // On failure file_size returns the largest value, which is also above 0, so error has to be
    // checked as well.
    if (std::filesystem::file_size(folder_ + "/recording.raw", error) > 0 && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *reason = "parec records nothing: " + readAll(folder_ + "/parec.log");
  return false;
}

std::vector<std::int16_t> PulseRecorder::stopRecording() {
  // stop() returns once parec is gone, so the file no longer grows while it is read.
  stop(recorder_, SIGINT);
  std::string bytes = readAll(folder_ + "/recording.raw");
  // Halving drops an odd last byte, half a sample cut off at the end.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::vector<Sound> findSounds(const std::vector<std::int16_t>& samples, int rate) {
  constexpr int kLoud = 1500;
  // At 22050 this is 110 samples, as the division drops the fraction.
  const std::size_t block = static_cast<std::size_t>(rate / 200);  // 5 ms
  const std::size_t mergeBlocks = 16;                              // 80 ms
  std::vector<std::pair<std::size_t, std::size_t>> stretches;      // first and last loud block
  // A remainder shorter than a block is left out.
  for (std::size_t b = 0; (b + 1) * block <= samples.size(); ++b) {
    bool loud = false;
    for (std::size_t i = b * block; i < (b + 1) * block && !loud; ++i)
      loud = std::abs(static_cast<int>(samples[i])) > kLoud;
    if (!loud) continue;
    // If the last loud block was 10, a loud block 26 still extends the sound and 27 starts a new
    // one.
    if (!stretches.empty() && b - stretches.back().second <= mergeBlocks) {
      stretches.back().second = b;
    } else {
      stretches.push_back({b, b});
    }
  }
  std::vector<Sound> sounds;
  const std::size_t edge = static_cast<std::size_t>(rate / 25);  // 40 ms
  for (auto [first, last] : stretches) {
    Sound s;
    std::size_t begin = first * block;
    std::size_t end = (last + 1) * block;
    s.start = static_cast<double>(begin) / rate;
    s.length = static_cast<double>(end - begin) / rate;
    // A sound shorter than 40 ms is measured whole, so both pitches come from the same samples.
    std::size_t span = std::min(edge, end - begin);
    s.firstHz = pitch(samples.data() + begin, span, rate);
    s.lastHz = pitch(samples.data() + end - span, span, rate);
    sounds.push_back(s);
  }
  return sounds;
}

std::vector<std::int16_t> readWave(const std::string& b, int* rate) {
  // Builds the number from its lowest byte up. The step through unsigned char keeps bytes above
  // 127 from turning negative.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(u32(at) & 0xFFFF); };
  // 44 is the smallest size with samples possible: 12 bytes of RIFF header, 24 of format chunk and
  // 8 of data header.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
  unsigned channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::string tag = b.substr(at, 4);
    std::size_t size = u32(at + 4);
    if (at + 8 + size > b.size()) return {};
    if (tag == "fmt ") {
      // The chunk's content starts at 8, after tag and size; the channel count follows the
      // two-byte format code.
      channels = u16(at + 10);
      *rate = static_cast<int>(u32(at + 12));
      bits = u16(at + 22);
    } else if (tag == "data" && channels == 1 && bits == 16) {
      std::vector<std::int16_t> samples(size / 2);
      std::memcpy(samples.data(), b.data() + at + 8, samples.size() * 2);
      return samples;
    }
    // Chunks are padded to an even length: one of size 5 takes 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace soundcheck
