// Binds a brand's store, as the pane does, and sets KEY to 1, 2, ... COUNT, saving after each,
// with a turn of the main loop between saves so that the store's reloads run as they would in
// the pane. Exits 0 once the last save succeeded, 1 on the first failed save.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Foundation/RunLoop.h"
#include "PreferencesFile.h"

using Store = com_KelTorn_PreferencesFile_VAKm;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_writer BRAND KEY COUNT\n");
    return 2;
  }
  const std::string key = argv[2];
  const long count = std::atol(argv[3]);
  auto store = Store::preferenceFileForBrand(std::string(argv[1]));
  for (long i = 1; store && i <= count; ++i) {
    auto prefs = store->prefs();
    if (!prefs) {
      std::fprintf(stderr, "store_writer: no dictionary at save %ld\n", i);
      return 1;
    }
    prefs->setObject(PlistValue(std::int64_t{i}), key);
    if (auto saved = store->saveReportingResult(); !saved) {
      std::fprintf(stderr, "store_writer: save %ld: %s\n", i, saved.error().message.c_str());
      return 1;
    }
    kt::RunLoop::main().runOnce(std::chrono::milliseconds(0));
  }
  return store ? 0 : 1;
}
