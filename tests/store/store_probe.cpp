// Runs sharedKTPreferencesFile in a process whose running application's information property
// list is whatever the test put beside this program, and prints what came of it, one
// "fact=value" per line.

#include <cstdio>
#include <string>

#include "Foundation/NSNotificationCenter.h"
#include "PreferencesFile.h"

using Store = com_KelTorn_PreferencesFile_VAKm;

int main(int argc, char** argv) {
  int notifications = 0;
  auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
      KTPreferencesUpdated, nullptr, [&](const NSNotification&) { ++notifications; });

  auto store = Store::sharedKTPreferencesFile();
  if (!store) {
    std::printf("store=null\n");
    return 1;
  }
  std::printf("filePath=%s\n", store->filePath() ? store->filePath()->c_str() : "none");
  auto prefs = store->prefs();
  std::printf("prefs=%s\n", prefs ? (std::to_string(prefs->count()) + " keys").c_str() : "none");
  std::printf("watcher=%s\n", store->prefsWatcher() ? "some" : "none");
  std::printf("notifications=%d\n", notifications);

  auto again = Store::sharedKTPreferencesFile();
  std::printf("again=%s, %d notifications\n", again == store ? "same store" : "another store", notifications);

  auto saved = store->saveReportingResult();
  std::printf("save=%s\n", saved ? "ok" : "nothing written");

  if (argc > 1) {
    std::printf("brandRequest=%s\n", Store::preferenceFileForBrand(std::string(argv[1])) ? "store" : "null");
  }
  return 0;
}
