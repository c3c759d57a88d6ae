// Reads one file the way the store does and says whether it is a dictionary. The reader's tests
// run it as a separate process so a hang, a crash or a blow-up in memory shows in its exit and
// its peak resident size instead of taking the test program down.
//
// Prints "peak-kib N" last, its own peak resident size: the high-water mark of this program's
// address space (VmHWM), which, unlike the rusage a parent collects, does not count what the
// parent had resident when it started us.
#include <cstdio>
#include <cstring>

#include "Foundation/PropertyListReader.h"
#include "peak_memory.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plist_read_probe FILE\n");
    return 2;
  }
  auto contents = PropertyListReader::readDictionaryFile(argv[1]);
  if (contents) {
    std::printf("%zu keys\n", contents->dictionary.size());
  } else {
    std::fprintf(stderr, "%s\n", contents.error().message.c_str());
  }
  std::printf("peak-kib %ld\n", kt::test::peakResidentKib());
  return contents ? 0 : 1;
}
