#include "platform/qt/qtsound.h"

#include <canberra.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/trace.h"

namespace platform {

namespace {

// One id for every sound of the program, so that a new one cancels the one still playing.
constexpr std::uint32_t kPlayId = 1;
constexpr int kSounds[] = {139, 140, 141, 142};

// ALSA writes its complaints (no card, no server behind its PulseAudio plugin) on standard
// error; they become trace lines, seen in debug mode only.
void alsaMessage(const char* file, int line, const char* function, int error, const char* format,
                 ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace("SOUND ALSA:%s (%s:%d %s, error %d)\n", text, file != nullptr ? file : "", line,
        function != nullptr ? function : "", error);
}

void quietAlsa() {
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  // The library libcanberra's ALSA backend uses; absent, there is nothing to quiet.
  void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return;
  auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
  if (set != nullptr) set(&alsaMessage);
  // Stays loaded: ALSA keeps the handler for the life of the process.
}

std::string privateFolder() {
  // The user's own runtime folder, else the temporary folder the user chose.
  std::string base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') {
      base = value;
      break;
    }
  }
  std::string pattern = base + "/pontra-sounds-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::string eventId(int resourceId) {
  return "pontra-" + std::to_string(resourceId);
}

}  // namespace

QtSoundPlayer::QtSoundPlayer() {
  quietAlsa();
  writeSounds();
  int result = ca_context_create(&context_);
  if (result != CA_SUCCESS) {
    trace("SOUND CONTEXT FAILED:%s\n", ca_strerror(result));
    context_ = nullptr;
    return;
  }
  ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "PontraForCVS",
                          CA_PROP_APPLICATION_ID, "pontra", nullptr);
  result = ca_context_open(context_);
  // Without a sound server the context still plays later, once one is there.
  if (result != CA_SUCCESS) trace("SOUND OPEN FAILED:%s\n", ca_strerror(result));
  cacheSounds();
}

QtSoundPlayer::~QtSoundPlayer() {
  // Ends what still plays and waits for it, before the files go.
  if (context_ != nullptr) ca_context_destroy(context_);
  context_ = nullptr;
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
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

std::string QtSoundPlayer::soundFile(int resourceId) const {
  auto found = files_.find(resourceId);
  return found != files_.end() ? found->second : "";
}

void QtSoundPlayer::writeSounds() {
  folder_ = privateFolder();
  if (folder_.empty()) {
    trace("SOUND FOLDER FAILED\n");
    return;
  }
  for (int id : kSounds) {
    QFile resource(QString::fromLatin1(resourcePath(id)));
    if (!resource.open(QIODevice::ReadOnly)) {
      trace("SOUND RESOURCE NOT FOUND:%d\n", id);
      continue;
    }
    QByteArray bytes = resource.readAll();
    std::string path = folder_ + "/" + std::to_string(id) + ".wav";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written =
        fd >= 0 && ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) ==
                       static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    if (written) {
      files_[id] = path;
    } else {
      trace("SOUND FILE FAILED:%s\n", path.c_str());
    }
  }
}

void QtSoundPlayer::cacheSounds() {
  for (const auto& [id, path] : files_) {
    // Only a sound server with a sample cache keeps them; ALSA alone reads the file each time.
    int result = ca_context_cache(context_, CA_PROP_EVENT_ID, eventId(id).c_str(),
                                  CA_PROP_MEDIA_FILENAME, path.c_str(), nullptr);
    if (result != CA_SUCCESS && result != CA_ERROR_NOTSUPPORTED)
      trace("SOUND CACHE FAILED:%d %s\n", id, ca_strerror(result));
  }
}

void QtSoundPlayer::play(int resourceId) {
  auto found = files_.find(resourceId);
  if (found == files_.end()) {
    trace("SOUND RESOURCE NOT FOUND:%d\n", resourceId);
    return;
  }
  if (context_ == nullptr) return;
  ca_context_cancel(context_, kPlayId);
  int result = ca_context_play(context_, kPlayId, CA_PROP_EVENT_ID, eventId(resourceId).c_str(),
                               CA_PROP_MEDIA_FILENAME, found->second.c_str(),
                               CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
  if (result != CA_SUCCESS) trace("SOUND PLAY FAILED:%d %s\n", resourceId, ca_strerror(result));
}

}  // namespace platform
