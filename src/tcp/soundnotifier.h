/*
 * Gives callers one shared notifier with a method per event, so that the resource numbers stay
 * inside the class.
 */
#pragma once
// The four notification sounds, played through the platform's sound player when enabled.

#include "platform/desktopbus.h"

class SoundNotifier {
 public:
  // Resource ids, handed unchanged to the sound player.
  static constexpr int kLinkDown = 139;
  static constexpr int kContactConnectable = 140;
  static constexpr int kLinkUp = 141;
  static constexpr int kContactNotConnectable = 142;

  static SoundNotifier* getInstance();
  static void releaseInstance();

  void setOwnerWindow(platform::WindowHandle owner) { owner_ = owner; }
  void playLinkUp();
  void playLinkDown();
  void playContactConnectable();
  void playContactNotConnectable();

  // Only the value 1 lets sounds through; 0 or another number mutes them.
  int enabled = 1;

 private:
  SoundNotifier() = default;
  void play(int resourceId);
  platform::WindowHandle owner_ = 0;
};
