// Replays every saved fuzz input (fuzz/corpus/<target>/ seeds and fuzz/regressions/<target>/
// crashes once found) through the fuzz targets' own entry points, so the ordinary and
// sanitizer builds keep them fixed without libFuzzer.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FuzzTargets.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(KT_TEST_SOURCE_DIR) / ".." / ".." / "fuzz";

struct SavedInput {
  std::string kind;    // "corpus" or "regressions"
  std::string target;  // the folder it lies in
  fs::path file;
};

void PrintTo(const SavedInput& input, std::ostream* out) {
  *out << input.file.lexically_relative(kFuzzDir);
}

std::vector<SavedInput> savedInputs() {
  std::vector<SavedInput> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path root = kFuzzDir / kind;
    if (!fs::is_directory(root)) {
      continue;
    }
    for (const auto& folder : fs::directory_iterator(root)) {
      if (!folder.is_directory()) {
        continue;
      }
      for (const auto& file : fs::directory_iterator(folder.path())) {
        if (file.is_regular_file()) {
          inputs.push_back({kind, folder.path().filename().string(), file.path()});
        }
      }
    }
  }
  std::sort(inputs.begin(), inputs.end(), [](const SavedInput& a, const SavedInput& b) { return a.file < b.file; });
  return inputs;
}

std::string nameOf(const testing::TestParamInfo<SavedInput>& info) {
  std::string name = info.param.kind + "_" + info.param.target + "_" + info.param.file.filename().string();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

class FuzzRegressions : public testing::TestWithParam<SavedInput> {};

TEST_P(FuzzRegressions, ReplaysWithoutFault) {
  const SavedInput& input = GetParam();
  kt::fuzz::Entry entry = kt::fuzz::entryOf(input.target);
  ASSERT_NE(entry, nullptr) << "fuzz/" << input.kind << "/" << input.target << " is named for no fuzz target";
  std::string bytes = kt::test::readFile(input.file.string());
  // A child of its own: an input that aborts or hangs the reader fails this case alone, and the
  // hang guard stands in for libFuzzer's timeout.
  kt::test::runInChild([&] { entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); });
}

INSTANTIATE_TEST_SUITE_P(Saved, FuzzRegressions, testing::ValuesIn(savedInputs()), nameOf);

// A renamed target or a lost folder would otherwise leave its inputs unreplayed without a word.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
  for (const kt::fuzz::Target& target : kt::fuzz::kTargets) {
    SCOPED_TRACE(std::string(target.name));
    fs::path folder = kFuzzDir / "corpus" / std::string(target.name);
    EXPECT_TRUE(fs::is_directory(folder) && !fs::is_empty(folder)) << folder << " holds no seeds";
  }
}

}  // namespace
