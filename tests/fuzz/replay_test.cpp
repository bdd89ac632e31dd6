// Every corpus file, seeds and kept crash reproducers alike, goes once through its target. A
// target stops the process when one of its checks fails; the file's name is printed first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_support.h"

// First of two expansions of the target list: here X turns each name into the declaration of its
// C-linkage entry function.
#define X(name) extern "C" int name##_entry(const std::uint8_t* data, std::size_t size);
PONTRA_FUZZ_TARGET_LIST
#undef X

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

// Second expansion of the same list. The stringized name is also the name of the target's corpus
// folder, so adding a target to the list requires a folder of that name.
const Target kTargets[] = {
#define X(name) {#name, name##_entry},
    PONTRA_FUZZ_TARGET_LIST
#undef X
};

// gtest finds this by argument-dependent lookup; without it a parameter would be printed as raw
// bytes.
void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

class ReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(ReplayTest, EveryCorpusFilePasses) {
  std::filesystem::path folder = std::filesystem::path(PONTRA_FUZZ_CORPUS) / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no defined order; sorting keeps the replay order repeatable.
  std::sort(files.begin(), files.end());
  // An empty folder fails here, because the loop below would otherwise pass without running the
  // target.
  ASSERT_FALSE(files.empty()) << "no seeds in " << folder;
  for (const auto& file : files) {
    std::string bytes = fuzzsupport::readFile(file.string());
    std::fprintf(stderr, "replay %s\n", file.string().c_str());
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              0)
        << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplayTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
