/*
 * Plays a fixed sound for each of four link and contact events through one shared notifier, made
 * on first use.
 */
#include "tcp/soundnotifier.h"

#include "platform/sound.h"

namespace {

SoundNotifier* gInstance = nullptr;

}  // namespace

SoundNotifier* SoundNotifier::getInstance() {
  if (gInstance == nullptr) gInstance = new SoundNotifier();
  return gInstance;
}

void SoundNotifier::releaseInstance() {
  // Deleting null does nothing, so a release without an instance is harmless; a later getInstance
  // makes a new notifier.
  delete gInstance;
  gInstance = nullptr;
}

void SoundNotifier::playLinkUp() {
  play(kLinkUp);
}

void SoundNotifier::playLinkDown() {
  play(kLinkDown);
}

void SoundNotifier::playContactConnectable() {
  play(kContactConnectable);
}

void SoundNotifier::playContactNotConnectable() {
  play(kContactNotConnectable);
}

void SoundNotifier::play(int resourceId) {
  if (enabled != 1) return;
  // Without a platform sound player the request is dropped silently.
  if (platform::SoundPlayer* player = platform::soundPlayer()) player->play(resourceId);
}
