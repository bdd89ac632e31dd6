#pragma once
// The sound player on Qt Multimedia: the compiled-in WAV resources :/sounds/<id>.wav, played
// asynchronously; a new sound stops the one still playing. Without an audio device it is silent.
// Create and use it on the window thread.

#include <map>
#include <memory>

#include "platform/sound.h"

class QSoundEffect;

namespace platform {

class QtSoundPlayer : public SoundPlayer {
 public:
  QtSoundPlayer();
  ~QtSoundPlayer() override;
  QtSoundPlayer(const QtSoundPlayer&) = delete;
  QtSoundPlayer& operator=(const QtSoundPlayer&) = delete;

  void play(int resourceId) override;

  // The resource path of a sound, e.g. ":/sounds/139.wav".
  static const char* resourcePath(int resourceId);

 private:
  static constexpr int kLoadWaitMs = 2000;
  QSoundEffect* effect(int resourceId);
  bool loading() const;

  std::map<int, std::unique_ptr<QSoundEffect>> effects_;
  QSoundEffect* playing_ = nullptr;
};

}  // namespace platform
