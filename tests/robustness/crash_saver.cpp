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
//
// Within each save it also says when the temporary file gets its name: "linking PATH" before a
// nameless one is linked at PATH, "creating PATH" before a named one is created there, and
// "renamed" once the rename onto the path is done. A kill between the two is the only one that
// may leave a temporary file behind.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Foundation/AtomicFileWriter.h"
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

// The real calls, which say when the temporary file is named and when it is renamed away.
class AnnouncingCalls : public FileSystemCalls {
 public:
  int openTemporary(const char* path, int flags, mode_t mode) override {
    if ((flags & O_TMPFILE) != O_TMPFILE) {
      say(std::string("creating ") + path);
    }
    return FileSystemCalls::openTemporary(path, flags, mode);
  }
  int linkTemporary(int fd, const char* path) override {
    say(std::string("linking ") + path);
    return FileSystemCalls::linkTemporary(fd, path);
  }
  int rename(const char* from, const char* to) override {
    int rc = FileSystemCalls::rename(from, to);
    if (rc == 0) {
      say("renamed");
    }
    return rc;
  }
};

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
  AnnouncingCalls calls;
  AtomicFileWriter::setDefaultCallsForTesting(&calls);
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
    prefs->mutableContents() = kt::robustness::savedContents(sequence);
    if (auto saved = store->saveReportingResult(); !saved) {
      say("failed " + std::to_string(sequence) + ": " + saved.error().message);
      return 1;
    }
    say("saved " + std::to_string(sequence));
    // Lets the store take back its own save, as a live pane's loop would.
    kt::RunLoop::main().runOnce(std::chrono::milliseconds(0));
  }
}
