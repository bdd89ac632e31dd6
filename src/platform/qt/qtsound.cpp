#include "platform/qt/qtsound.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <cstdio>

#include "platform/trace.h"

namespace platform {

QtSoundPlayer::QtSoundPlayer() {
  // Load the four sounds now and wait for them: Qt's sample cache deadlocks at process exit if a
  // load is still running then, so no load may be left for later.
  const int ids[] = {139, 140, 141, 142};
  for (int id : ids) effect(id);
  if (QCoreApplication::instance() == nullptr) return;
  QElapsedTimer clock;
  clock.start();
  while (loading() && clock.elapsed() < kLoadWaitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (loading()) trace("SOUNDS STILL LOADING after %d ms\n", kLoadWaitMs);
}

bool QtSoundPlayer::loading() const {
  for (const auto& entry : effects_) {
    QSoundEffect::Status status = entry.second->status();
    if (status == QSoundEffect::Null || status == QSoundEffect::Loading) return true;
  }
  return false;
}

QtSoundPlayer::~QtSoundPlayer() {
  for (auto& entry : effects_) entry.second->stop();
}

const char* QtSoundPlayer::resourcePath(int resourceId) {
  switch (resourceId) {
    case 139:
      return ":/sounds/139.wav";
    case 140:
      return ":/sounds/140.wav";
    case 141:
      return ":/sounds/141.wav";
    case 142:
      return ":/sounds/142.wav";
    default:
      return nullptr;
  }
}

QSoundEffect* QtSoundPlayer::effect(int resourceId) {
  auto found = effects_.find(resourceId);
  if (found != effects_.end()) return found->second.get();
  const char* path = resourcePath(resourceId);
  if (path == nullptr || !QFile::exists(QString::fromLatin1(path))) {
    trace("SOUND RESOURCE NOT FOUND:%d\n", resourceId);
    return nullptr;
  }
  auto made = std::make_unique<QSoundEffect>();
  made->setSource(QUrl(QStringLiteral("qrc") + QString::fromLatin1(path)));
  QSoundEffect* raw = made.get();
  effects_.emplace(resourceId, std::move(made));
  return raw;
}

void QtSoundPlayer::play(int resourceId) {
  QSoundEffect* next = effect(resourceId);
  if (next == nullptr) return;
  if (playing_ != nullptr && playing_ != next) playing_->stop();
  next->play();
  playing_ = next;
}

}  // namespace platform
