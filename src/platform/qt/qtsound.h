#pragma once
// The program's sound player: the compiled-in WAV resources :/sounds/<id>.wav, played as
// desktop event sounds through libcanberra (PulseAudio or PipeWire, directly or through ALSA).
// The four sounds are written once at start into a private folder, and into the sound server's
// sample cache where the server keeps one. A new sound replaces the one still playing. Without a
// sound server it is silent and writes nothing on standard error; what goes wrong is a trace line.
// Create and use it on the window thread.

#include <map>
#include <string>

#include "platform/sound.h"

struct ca_context;

namespace platform {

class QtSoundPlayer : public SoundPlayer {
 public:
  QtSoundPlayer();
  ~QtSoundPlayer() override;
  QtSoundPlayer(const QtSoundPlayer&) = delete;
  QtSoundPlayer& operator=(const QtSoundPlayer&) = delete;

  void play(int resourceId) override;

  // The resource path of a sound, e.g. ":/sounds/139.wav"; nullptr for another id.
  static const char* resourcePath(int resourceId);
  // The sound's file in the private folder; empty when it could not be written.
  std::string soundFile(int resourceId) const;

 private:
  void writeSounds();
  void cacheSounds();

  ca_context* context_ = nullptr;
  std::string folder_;
  std::map<int, std::string> files_;
};

}  // namespace platform
