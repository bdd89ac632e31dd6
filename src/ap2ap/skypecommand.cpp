#include "ap2ap/skypecommand.h"

#include "platform/desktopbus.h"
#include "skype/qb_skypecom.h"

namespace ap2ap {
namespace {
CommandSink& sink() {
  static CommandSink instance;
  return instance;
}
CommandSink& postSink() {
  static CommandSink instance;
  return instance;
}
BacklogProbe& probe() {
  static BacklogProbe instance;
  return instance;
}
}  // namespace

void setCommandSink(CommandSink commandSink) {
  sink() = std::move(commandSink);
}

int sendSkypeCommand(const char* text) {
  if (sink()) return sink()(text);
  return QB_SKYPECOM::getInstance()->sendCommand(text);
}

void setPostSink(CommandSink sink) {
  postSink() = std::move(sink);
}

int postSkypeCommand(const char* text) {
  if (postSink()) return postSink()(text);
  if (sink()) return sink()(text);
  return QB_SKYPECOM::getInstance()->postCommand(text);
}

void setBacklogProbe(BacklogProbe backlogProbe) {
  probe() = std::move(backlogProbe);
}

int notificationsWaiting() {
  if (probe()) return probe()();
  return platform::DesktopBus::instance().hasWaiting() ? 1 : 0;
}

}  // namespace ap2ap
