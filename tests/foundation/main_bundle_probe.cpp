// Prints what NSBundle::mainBundle() found for this executable, one "name=value" a line, for
// the main-bundle cases of NSBundle_test (which copies this program into the layouts it tests).

#include <cstdio>

#include "Foundation/NSBundle.h"

int main() {
  NSBundle& bundle = NSBundle::mainBundle();
  std::printf("same=%s\n", &bundle == &NSBundle::mainBundle() ? "yes" : "no");
  std::printf("bundlePath=%s\n", bundle.bundlePath().c_str());
  std::printf("resourcePath=%s\n", bundle.resourcePath().c_str());
  std::printf("keys=%zu\n", bundle.infoDictionary().size());
  std::printf("Brand=%s\n", bundle.stringForInfoDictionaryKey("Brand").value_or("").c_str());
  return 0;
}
