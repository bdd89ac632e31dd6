#include "ap2ap/skypecommand.h"

#include "skype/qb_skypecom.h"

namespace ap2ap {
namespace {
CommandSink& sink() {
  static CommandSink instance;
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

}  // namespace ap2ap
