/*
 * Points HOME at the scratch folder before asking for the store, then refuses a store that follows
 * any other file.
 */
#include "BenchStore.h"

#include <cstdlib>

void useBenchHome(const ScratchHome& home) {
  ::setenv("HOME", home.path().c_str(), 1);
}

com_KelTorn_PreferencesFile_VAKm::Ref bindBenchStore(const ScratchHome& home) {
  useBenchHome(home);
  auto store = com_KelTorn_PreferencesFile_VAKm::preferenceFileForBrand(std::string(kBenchBrand));
  if (!store || store->filePath() != home.preferencesPath(kBenchBrand)) {
    return nullptr;
  }
  return store;
}
