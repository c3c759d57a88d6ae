# The fuzz targets' entry points (FuzzTargets.h): linked into the libFuzzer programs here and
# into the ordinary test run (tests/foundation), which replays the saved inputs through them.
set(KT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KT_FUZZ_ENTRY_SOURCES
  ${KT_FUZZ_DIR}/BundleInfoFuzz.cpp
  ${KT_FUZZ_DIR}/Fail.cpp
  ${KT_FUZZ_DIR}/PropertyListFuzz.cpp
  ${KT_FUZZ_DIR}/StringsTableFuzz.cpp
  ${KT_FUZZ_DIR}/UiLoaderFuzz.cpp
)
