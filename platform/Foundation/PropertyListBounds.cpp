/*
 * Recognises binary property lists by their eight-byte signature, and stops the build if the
 * bounds and their error texts diverge.
 */
#include "PropertyListBounds.h"

#include <cstring>

namespace PropertyListBounds {

static_assert(kMaxNodes == 524288 && kMaxPayloadBytes == 48u << 20, "TreeCount::exceeded names them");

bool isBinary(std::span<const char> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
}

}  // namespace PropertyListBounds
