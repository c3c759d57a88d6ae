/*
 * Prints the broken property by length, since a string_view need not end in a null, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "FuzzTargets.h"

namespace kt::fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kt::fuzz
