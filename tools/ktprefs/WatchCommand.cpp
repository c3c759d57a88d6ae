#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "Commands.h"
#include "FileFollower.h"
#include "FileWatcher/FileWatcher.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "JsonWriter.h"
#include "KeyPath.h"
#include "Output.h"
#include "PreferencesFile.h"
#include "Target.h"

namespace ktprefs {

namespace {

constexpr const char* kHelp = R"(Usage: ktprefs watch [OPTION]... BRAND
  or:  ktprefs watch [OPTION]... --file PATH
Bind BRAND's preferences store as the pane does (a missing file is created holding an empty
dictionary) and print one line each time the store announces its dictionary: once at binding,
then after every reload, that is whenever the file is replaced, by another program or by a
save. Each line is the whole dictionary as JSON on one line, by the rules of 'read --json', or
null while the file does not read as a property list with a dictionary root.

With --file, follow the property-list file PATH the same way: one line at the start, then one
each time another file takes its place (as a save puts it there). Nothing is created: a PATH
that names nothing is status 1. A file rewritten in place is read again only once it is
replaced, as the store reads it. What is followed is the file read, wherever it goes: a file
moved away is still followed, and a symbolic link pointed at another file is not noticed until
the file it pointed at changes.

With --key, print only that value (JSON on one line, null while it is not there): once at
binding and then each time it changes.

Runs until interrupted (SIGINT or SIGTERM), until --count or --timeout ends it, or until the
file is deleted and not replaced, when the store stops following it: that is said on standard
error and ends the watch with status 5.

Options:
  -f, --file=PATH        follow the property-list file PATH in place of a brand's
      --key=KEY          follow only KEY (a key path, as 'ktprefs read --help' describes)
      --count=N          stop after N lines (N at least 1)
      --timeout=SECONDS  stop after SECONDS (a decimal number, 0 or more)
  -h, --help             display this help and exit

Exit status:
  0  done, also when stopped by --count, --timeout or a signal
  1  the --file PATH names nothing
  2  usage error
  4  the file could not be created or followed, or standard output could not be written
  5  following ended: the file was deleted and not replaced
)";

// Stands between the store's watcher and the store: hands every event on, then notes when the
// store, having seen its file deleted with none in its place, follows nothing more.
class FollowingEndDetector : public FileWatcherDelegate {
 public:
  FollowingEndDetector(std::shared_ptr<FileWatcherDelegate> store, std::function<void()> ended)
      : store_(std::move(store)), ended_(std::move(ended)) {}

  void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) override {
    store_->watcherObservedChange(watcher, kind, path);
    // The store renews its watch only onto a file that stands at the path again.
    if (kind == FileChangeKind::Deleted && !NSFileManager::defaultManager().fileExistsAtPath(path)) {
      ended_();
    }
  }

 private:
  std::shared_ptr<FileWatcherDelegate> store_;
  std::function<void()> ended_;
};

std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

// The line for one announcement: the whole dictionary, or the one value.
std::string lineFor(const PlistDictionary* contents, const std::optional<KeyPath>& key) {
  if (!contents) {
    return "null";
  }
  if (!key) {
    return JsonWriter::toJson(*contents, JsonWriter::Style::Compact);
  }
  auto found = key->find(*contents);
  return found.value ? JsonWriter::toJson(*found.value, JsonWriter::Style::Compact) : "null";
}

int run(const Invocation& in) {
  std::optional<std::int64_t> count;
  if (const std::string* text = in.value("--count")) {
    count = parseCount(*text);
    if (!count) {
      return usageError("--count takes a whole number of lines, at least 1, not '" + *text + "'",
                        in.command->name);
    }
  }
  auto timeout = secondsOption(in, "--timeout");
  if (timeout.status != kDone) {
    return timeout.status;
  }
  std::optional<KeyPath> key;
  if (const std::string* text = in.value("--key")) {
    auto parsed = KeyPath::parse(*text);
    if (!parsed) {
      return usageError(parsed.error().message, in.command->name);
    }
    key = std::move(*parsed);
  }

  kt::RunLoop& loop = kt::RunLoop::main();
  bool stopped = false;
  int status = kDone;
  // Before binding: the watcher's thread, started there, must begin with the signals blocked so
  // that they reach the run loop's signalfd.
  loop.handleTerminationSignals([&](int) { stopped = true; });

  std::int64_t printed = 0;
  std::optional<std::string> last;
  // A store's binding line waits until the binding is known to have a file to follow.
  bool bound = false;
  std::vector<std::string> held;
  auto emit = [&](const std::string& line) {
    status = print(line + "\n");
    if (status != kDone || (count && ++printed >= *count)) {
      stopped = true;
    }
  };
  auto announce = [&](const PlistDictionary* contents) {
    if (stopped) {
      return;
    }
    std::string line = lineFor(contents, key);
    // One key is printed when it changes; the whole dictionary at every announcement.
    if (key && last == line) {
      return;
    }
    last = line;
    if (!bound) {
      held.push_back(line);
      return;
    }
    emit(line);
  };
  const std::string path = targetOf(in).path;
  auto followingEnded = [&] {
    if (!stopped) {
      stopped = true;
      status = fail(kFollowingEnded, path + " was deleted and not replaced; no longer following it");
    }
  };

  std::unique_ptr<FileFollower> follower;
  kt::Registration observation;
  if (in.file) {
    bound = true;
    auto followed = FileFollower::create(path, announce, followingEnded);
    if (!followed) {
      return fail(followed.error().code == ENOENT ? kNoSuchKey : kFileFailed, followed.error().message);
    }
    follower = std::move(*followed);
  } else {
    observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification& notification) {
          announce(notification.userInfo ? &notification.userInfo->contents() : nullptr);
        });
    // The first and only request of the process, so it binds (creating a missing file under the
    // writers' lock, as every save does); the lines come from the notifications, the first of
    // them from inside this call.
    com_KelTorn_PreferencesFile_VAKm::Ref store =
        com_KelTorn_PreferencesFile_VAKm::preferenceFileForBrand(*in.brand);
    // While another writer holds the lock, the store makes the missing file once it is free.
    if (store && store->isSavePending()) {
      std::fprintf(stderr, "ktprefs: %s: waiting for another writer to finish before creating it\n",
                   path.c_str());
      loop.runUntil([&] { return !store->isSavePending(); },
                    com_KelTorn_PreferencesFile_VAKm::saveLimit() + std::chrono::seconds(1));
    }
    // Binding makes a missing file; when none stands there afterwards there is nothing to follow.
    if (!stopped && !NSFileManager::defaultManager().fileExistsAtPath(path)) {
      return fail(kFileFailed, "cannot create " + path +
                                   " to follow it; check that ~/Library/Preferences is a "
                                   "folder you can write to");
    }
    bound = true;
    for (const std::string& line : held) {
      if (!stopped) {
        emit(line);
      }
    }
    if (store && store->prefsWatcher()) {
      store->prefsWatcher()->setDelegate(std::make_shared<FollowingEndDetector>(store, followingEnded));
    }
  }

  using Clock = kt::RunLoop::Clock;
  std::optional<Clock::time_point> deadline;
  if (timeout.value) {
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout.value));
  }
  while (!stopped) {
    auto wait = std::chrono::milliseconds(std::chrono::hours(1));
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        break;
      }
      // Rounded up, so the loop never spins on a wait of zero just before the deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    loop.runOnce(wait);
  }
  return status;
}

}  // namespace

const Command kWatchCommand{"watch",
                            "print the dictionary, or one key, each time it changes",
                            "",
                            kHelp,
                            {"--key", "--count", "--timeout"},
                            Target::BrandOrFile,
                            0,
                            0,
                            run};

}  // namespace ktprefs
