#pragma once
// Plays the program's sound resources (139-142) asynchronously; a new sound replaces one still
// playing. Production binds it to libcanberra (platform/qt/qtsound.h); without a binding
// nothing plays.

namespace platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual void play(int resourceId) = 0;
};

void setSoundPlayer(SoundPlayer* player);
SoundPlayer* soundPlayer();

}  // namespace platform
