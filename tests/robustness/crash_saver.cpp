// Saves the store's dictionary over and over until it is killed, for the crash-kill test.
//
//   crash_saver BRAND
//
// Binds the store for BRAND under $HOME, prints "bound N" (N: the sequence number the store read
// from the file, -1 when it read no dictionary), then for N+1, N+2, ... puts savedContents(n) into
// the store's dictionary, saves, and prints "saved n" once the save has reported success. Each
// line goes out in one write(2), so a kill never leaves half a line; a save killed after its
// rename and before its line is the one in flight. A failed save prints "failed n: why" and ends
// the program.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Foundation/RunLoop.h"
#include "PreferencesFile.h"
#include "SaverContents.h"

using Store = com_KelTorn_PreferencesFile_VAKm;

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  // Lines are far shorter than PIPE_BUF, so each write is whole.
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::int64_t sequenceIn(const NSMutableDictionary& prefs) {
  const PlistValue* value = prefs.objectForKey(kt::robustness::kSequenceKey);
  const PlistInteger* number = value ? value->get<PlistInteger>() : nullptr;
  return number ? number->asSigned() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    say("usage: crash_saver BRAND");
    return 2;
  }
  auto store = Store::preferenceFileForBrand(std::string(argv[1]));
  if (!store) {
    say("no store");
    return 1;
  }
  auto prefs = store->prefs();
  std::int64_t sequence = prefs ? sequenceIn(*prefs) : -1;
  say("bound " + std::to_string(sequence));
  if (sequence < 0) {
    return 1;
  }
  for (;;) {
    ++sequence;
    // Fetched anew each time: the store's reload of its own save puts a new object in place.
    prefs = store->prefs();
    if (!prefs) {
      say("failed " + std::to_string(sequence) + ": the store lost its dictionary");
      return 1;
    }
    prefs->contents() = kt::robustness::savedContents(sequence);
    if (auto saved = store->saveReportingResult(); !saved) {
      say("failed " + std::to_string(sequence) + ": " + saved.error().message);
      return 1;
    }
    say("saved " + std::to_string(sequence));
    // Lets the store take back its own save, as a live pane's loop would.
    kt::RunLoop::main().runOnce(std::chrono::milliseconds(0));
  }
}
