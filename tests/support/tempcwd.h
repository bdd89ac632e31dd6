/*
 * Lets a test use relative file names without touching the folder it was started in, and reads or
 * writes whole files as strings. The current directory belongs to the process, so nested objects
 * must end in reverse order.
 */
#pragma once
// A fresh temporary folder that is the current directory while the object lives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempCwd {
 public:
  TempCwd() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pontra-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    dir_ = std::filesystem::canonical(made);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    // The old folder comes back before the removal, so the process never stands in a deleted one.
    // Removal errors are dropped through the error code instead of being thrown.
    std::filesystem::current_path(old_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
