#pragma once
// Which of the messenger's notifications, while they wait to be handled, a newer one makes
// needless: a STREAMS list is the application's whole table, so a newer list of the same
// application replaces an older one, as long as nothing between them speaks of that
// application's data (RECEIVED, SENDING, a READ reply). Any thread; no state.

#include <string_view>

#include "platform/desktopbus.h"

namespace skype {

platform::DesktopBus::Held heldOrder(std::string_view newer, std::string_view older);

}  // namespace skype
