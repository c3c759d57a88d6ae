// The libFuzzer program for one target, chosen when it is built (KT_FUZZ_TARGET).
#include "FuzzTargets.h"

namespace {
constexpr kt::fuzz::Entry kEntry = kt::fuzz::entryOf(KT_FUZZ_TARGET);
static_assert(kEntry != nullptr, "KT_FUZZ_TARGET names no entry in kt::fuzz::kTargets");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kEntry(data, size);
}
