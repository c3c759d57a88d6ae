// Reads one file the way the store does and says whether it is a dictionary. The reader's tests
// run it as a separate process so a hang, a crash or a blow-up in memory shows in its exit and
// its peak resident size instead of taking the test program down.
#include <cstdio>

#include "Foundation/PropertyListReader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plist_read_probe FILE\n");
    return 2;
  }
  auto contents = PropertyListReader::readDictionaryFile(argv[1]);
  if (!contents) {
    std::fprintf(stderr, "%s\n", contents.error().message.c_str());
    return 1;
  }
  std::printf("%zu keys\n", contents->dictionary.size());
  return 0;
}
