/*
 * Keeps one atomic, non-owning pointer to the sound player, null until one is bound.
 */
#include "platform/sound.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<SoundPlayer*> gPlayer{nullptr};

}  // namespace

void setSoundPlayer(SoundPlayer* player) {
  gPlayer.store(player);
}

SoundPlayer* soundPlayer() {
  return gPlayer.load();
}

}  // namespace platform
