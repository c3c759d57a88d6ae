#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

struct Limit {
  const char* name;
  const char* knob;     // in /proc/sys/user/ of a user namespace of the probe's own
  const char* setting;  // what the message must tell the user to raise
};

const Limit kLimits[] = {
    {"Watches", "max_inotify_watches", "fs.inotify.max_user_watches"},
    {"Instances", "max_inotify_instances", "fs.inotify.max_user_instances"},
};

void PrintTo(const Limit& limit, std::ostream* out) {
  *out << limit.name;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

class WatcherLimits : public ::testing::TestWithParam<Limit> {};

// A watcher that cannot watch must name the limit to raise, once, however often it runs into it.
TEST_P(WatcherLimits, RunningOutNamesTheSettingOnce) {
  kt::test::TempDir dir;
  kt::test::writeFile(dir / "a", "a");
  kt::test::writeFile(dir / "b", "b");
  // A user namespace has limits of its own, so the machine's stay as they are.
  auto result = kt::test::runProcess({"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c",
                                      "echo 0 > /proc/sys/user/$1 && exec \"$0\" \"$2\" \"$3\"",
                                      KT_PROBE_PATH, GetParam().knob, dir / "a", dir / "b"});
  if (result.exitCode != 0 && result.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no user namespaces here: " << result.err;
  }
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, GetParam().setting), 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(FileWatcher, WatcherLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
