#pragma once
// A private PulseAudio server with one null sink, and a parec recording of what is played on it:
// the check that event sounds really reach a sound server, whole. The server lives in its own
// temporary folder and is reached through PULSE_SERVER, so a desktop's own server is never used.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soundcheck {

class PulseRecorder {
 public:
  static constexpr int kRate = 22050;

  PulseRecorder();
  ~PulseRecorder();
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // Starts the server and points PULSE_SERVER of this process at it; false with the reason when
  // PulseAudio is not installed or cannot run here.
  bool start(std::string* reason);
  // Records the sink's monitor as signed 16-bit mono at kRate.
  bool startRecording(std::string* reason);
  // Ends the recording and returns its samples.
  std::vector<std::int16_t> stopRecording();
  std::string folder() const { return folder_; }

 private:
  pid_t server_ = -1;
  pid_t recorder_ = -1;
  std::string folder_;
};

// One sound found in a recording.
struct Sound {
  double start = 0;   // seconds
  double length = 0;  // seconds, from its first to its last loud moment
  int firstHz = 0;    // pitch of its first and its last 40 ms
  int lastHz = 0;
};

// The sounds of a recording: loud stretches, with pauses shorter than 80 ms inside one sound.
std::vector<Sound> findSounds(const std::vector<std::int16_t>& samples, int rate);
// The samples of a PCM WAV file, mono 16-bit; empty when it is not one.
std::vector<std::int16_t> readWave(const std::string& bytes, int* rate);

}  // namespace soundcheck
