#include "skype/heldnotification.h"

#include <gtest/gtest.h>

namespace {

using Held = platform::DesktopBus::Held;

TEST(HeldNotification, ANewerStreamsListReplacesOnlyWhatItMakesNeedless) {
  struct Case {
    const char* name;
    const char* newer;
    const char* older;
    Held verdict;
  } cases[] = {
      {"older list of the same application", "APPLICATION App STREAMS bob:2",
       "APPLICATION App STREAMS bob:1", Held::kReplace},
      {"older empty list", "APPLICATION App STREAMS bob:2", "APPLICATION App STREAMS",
       Held::kReplace},
      {"newer empty list", "APPLICATION App STREAMS", "APPLICATION App STREAMS bob:1",
       Held::kReplace},
      {"list of another application", "APPLICATION App STREAMS bob:2",
       "APPLICATION Other STREAMS bob:1", Held::kPass},
      {"application whose name begins alike", "APPLICATION App STREAMS bob:2",
       "APPLICATION AppX STREAMS bob:1", Held::kPass},
      {"received of the same application", "APPLICATION App STREAMS bob:2",
       "APPLICATION App RECEIVED bob:1=40", Held::kStop},
      {"sending of the same application", "APPLICATION App STREAMS bob:2",
       "APPLICATION App SENDING", Held::kStop},
      {"read reply of the same application", "APPLICATION App STREAMS bob:2",
       "ALTER APPLICATION App READ bob:1 00ff", Held::kStop},
      {"received of another application", "APPLICATION App STREAMS bob:2",
       "APPLICATION Other RECEIVED bob:1=40", Held::kPass},
      {"echo of a disconnect", "APPLICATION App STREAMS bob:2",
       "ALTER APPLICATION App DISCONNECT bob:1", Held::kPass},
      {"echo of a write", "APPLICATION App STREAMS bob:2", "ALTER APPLICATION App WRITE bob:1",
       Held::kPass},
      {"connectable list", "APPLICATION App STREAMS bob:2", "APPLICATION App CONNECTABLE bob",
       Held::kPass},
      {"presence of a contact", "APPLICATION App STREAMS bob:2", "USER bob ONLINESTATUS AWAY",
       Held::kPass},
      {"newer is a received list", "APPLICATION App RECEIVED bob:1=4",
       "APPLICATION App RECEIVED bob:1=2", Held::kStop},
      {"newer is an echo", "ALTER APPLICATION App STREAMS bob:2", "APPLICATION App STREAMS bob:1",
       Held::kStop},
      {"newer has a keyword that only begins alike", "APPLICATION App STREAMSX",
       "APPLICATION App STREAMS bob:1", Held::kStop},
      {"newer is no application's", "USERS bob,carol", "USERS bob", Held::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict, skype::heldOrder(c.newer, c.older));
  }
}

}  // namespace
