// The UI tests run on Qt's offscreen platform with one application object for all of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Qt wants a private runtime folder and warns on every start without one, even when the binary
// only lists its cases for the build; without XDG_RUNTIME_DIR this run makes its own.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && *given) return;
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/pontra-ui-test.XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    made_ = pattern;
    setenv("XDG_RUNTIME_DIR", made_.c_str(), 1);
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
  }

 private:
  std::string made_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  RuntimeFolder runtime;
  int rc = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
