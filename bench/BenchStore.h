#pragma once

#include "PreferencesFile.h"
#include "ScratchHome.h"

// The brand every benchmark binds the store to.
inline constexpr const char* kBenchBrand = "Bench";

// Sets HOME to home, so that the store binds to home's file.
void useBenchHome(const ScratchHome& home);

// Sets HOME to home and binds this process's store to kBenchBrand: null when no store can be had
// or it follows another file than home's. In a worker only: the store exists once per process,
// and the benchmark program itself never binds one.
com_KelTorn_PreferencesFile_VAKm::Ref bindBenchStore(const ScratchHome& home);
