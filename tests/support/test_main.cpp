#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

// Every test starts with a HOME and a system root of its own, with authorization denied, and in
// English, so no test can touch the user's preferences or run a real script with real rights,
// and texts read the same whatever language the machine speaks. A test that needs another
// setting sets it on purpose.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string base = std::filesystem::temp_directory_path().string() + "/kt-run-XXXXXX";
  if (!::mkdtemp(base.data())) {
    return 2;
  }
  std::filesystem::create_directories(base + "/home");
  std::filesystem::create_directories(base + "/root");
  ::setenv("HOME", (base + "/home").c_str(), 1);
  ::setenv("KT_SYSTEM_ROOT", (base + "/root").c_str(), 1);
  ::setenv("KT_AUTHORIZATION", "deny", 1);
  ::unsetenv("KT_AUTHORIZATION_LOG");
  for (const char* language : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
    ::unsetenv(language);
  }
  ::setenv("LANG", "C.UTF-8", 1);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
