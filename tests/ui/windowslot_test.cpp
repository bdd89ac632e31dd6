/*
 * Checks which folder WindowSlot falls back to without XDG_RUNTIME_DIR and which numbers it hands
 * out: 0 to the first holder, 1 to a second one alive at the same time.
 */
#include "ui/windowslot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/folders.h"
#include "support/tempcwd.h"

namespace {

// Sets or unsets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      // Copied, because the setenv() or unsetenv() below may invalidate the pointer from getenv().
      old_ = old;
    }
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(WindowSlot, WithoutXdgRuntimeDirThePlacesAreInTheUsersPrivateFolder) {
  TempCwd cwd;
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv home("HOME", cwd.path("home").c_str());
  std::string folder = WindowSlot::defaultFolder();
  EXPECT_EQ(platform::runtimeFolder("pontra"), folder);
  EXPECT_NE("/tmp/pontra-" + std::to_string(::getuid()), folder);
  // The places work there: the second window takes the next one.
  if (folder == cwd.path("home") + "/.cache/pontra") {
    WindowSlot first;
    WindowSlot second;
    EXPECT_EQ(0, first.acquire(folder, "screen"));
    EXPECT_EQ(1, second.acquire(folder, "screen"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    // The mask includes the set-id and sticky bits, so these must be clear too.
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
}

TEST(WindowSlot, NoFolderMeansNoPlaceAndNoFile) {
  WindowSlot slot;
  EXPECT_EQ(0, slot.acquire("", "screen"));
  EXPECT_EQ(0, slot.slot());
}

}  // namespace
