#include "FileWatcher/FileStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/inotify.h>

namespace {

using Kind = FileChangeKind;
using kt::FileStatus;

constexpr FileChangeKinds bits(std::initializer_list<Kind> kinds) {
  FileChangeKinds all = 0;
  for (Kind kind : kinds) {
    all |= kindBit(kind);
  }
  return all;
}

// A regular file of one link, as a watch first sees it.
FileStatus aFile() {
  return FileStatus{{8, 42}, 1, 100, S_IFREG | 0644, 1000, 1000, {10, 5}, {10, 5}};
}

struct KindsCase {
  const char* name;
  std::uint32_t events;
  std::function<void(FileStatus&)> change;  // what the second look finds changed
  FileChangeKinds expected;
};

// What the kernel says and what fstat shows, side by side; each row names the fault it catches.
const KindsCase kKindsCases[] = {
    {"WriteOfTheSameSize", IN_MODIFY, [](FileStatus& s) { s.modified.tv_nsec += 1; },
     bits({Kind::WrittenTo})},
    // IN_MODIFY never says the size grew.
    {"Append", IN_MODIFY, [](FileStatus& s) { s.size += 5; }, bits({Kind::WrittenTo, Kind::SizeIncreased})},
    {"TruncatedSmaller", IN_MODIFY, [](FileStatus& s) { s.size = 2; }, bits({Kind::WrittenTo})},
    // A store through a shared mapping shows only at the writer's close.
    {"ClosedAfterAStoreThroughAMapping", IN_CLOSE_WRITE, [](FileStatus& s) { s.modified.tv_sec += 1; },
     bits({Kind::WrittenTo})},
    // A writer that wrote nothing is no change.
    {"ClosedUnchanged", IN_CLOSE_WRITE, [](FileStatus&) {}, 0},
    {"ModeChanged", IN_ATTRIB, [](FileStatus& s) { s.mode = S_IFREG | 0600; },
     bits({Kind::AttributesChanged})},
    {"OwnerChanged", IN_ATTRIB, [](FileStatus& s) { s.owner = 0; }, bits({Kind::AttributesChanged})},
    // Setting the times moves the modification time, yet nothing was written.
    {"TimesSet", IN_ATTRIB,
     [](FileStatus& s) {
       s.modified = {0, 0};
     },
     bits({Kind::AttributesChanged})},
    // A link count that moved explains IN_ATTRIB on its own.
    {"LinkAdded", IN_ATTRIB, [](FileStatus& s) { s.links = 2; }, bits({Kind::LinkCountChanged})},
    {"LinkAddedAndModeChanged", IN_ATTRIB,
     [](FileStatus& s) {
       s.links = 2;
       s.mode = S_IFREG | 0600;
     },
     bits({Kind::AttributesChanged, Kind::LinkCountChanged})},
    // The watcher holds the file, so a replacement comes as IN_ATTRIB with no links left.
    {"LastNameGone", IN_ATTRIB, [](FileStatus& s) { s.links = 0; },
     bits({Kind::Deleted, Kind::LinkCountChanged})},
    {"DeletedSelf", IN_DELETE_SELF, [](FileStatus&) {}, bits({Kind::Deleted})},
    {"MovedAway", IN_MOVE_SELF, [](FileStatus&) {}, bits({Kind::Renamed})},
    {"Unmounted", IN_UNMOUNT, [](FileStatus&) {}, bits({Kind::AccessRevoked})},
    // No events heard (a look after lost ones): only what the status itself shows.
    {"NothingHeardButGrown", 0, [](FileStatus& s) { s.size += 1; }, bits({Kind::SizeIncreased})},
    {"NothingHeardNothingChanged", 0, [](FileStatus&) {}, 0},
    {"SeveralInOneBatch", IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB,
     [](FileStatus& s) {
       s.size += 1;
       s.links = 2;
       s.mode = S_IFREG | 0600;
     },
     bits({Kind::Renamed, Kind::WrittenTo, Kind::AttributesChanged, Kind::SizeIncreased,
           Kind::LinkCountChanged})},
};

TEST(FileStatusRules, KindsComeFromTheEventsAndTheTwoLooks) {
  for (const KindsCase& c : kKindsCases) {
    SCOPED_TRACE(c.name);
    const FileStatus before = aFile();
    FileStatus after = before;
    c.change(after);
    EXPECT_EQ(kt::kindsOf(c.events, before, after), c.expected);
  }
}

struct LookCase {
  const char* name;
  std::function<void(FileStatus&)> change;
  std::uint32_t shown;  // the events the status shows, after lost ones
  bool mayHaveChanged;  // whether a new watch must look at its file again
};

const LookCase kLookCases[] = {
    {"Unchanged", [](FileStatus&) {}, 0, false},
    {"Written", [](FileStatus& s) { s.modified.tv_nsec += 1; }, IN_MODIFY, true},
    {"Grown", [](FileStatus& s) { s.size += 1; }, IN_MODIFY, true},
    {"Chowned", [](FileStatus& s) { s.group = 0; }, IN_ATTRIB, true},
    {"LinkAdded", [](FileStatus& s) { s.links = 2; }, IN_ATTRIB, true},
    // A rename moves only the status-change time.
    {"Renamed", [](FileStatus& s) { s.changed.tv_sec += 1; }, 0, true},
};

TEST(FileStatusRules, LostEventsAreInferredFromTheStatus) {
  for (const LookCase& c : kLookCases) {
    SCOPED_TRACE(c.name);
    const FileStatus before = aFile();
    FileStatus after = before;
    c.change(after);
    EXPECT_EQ(kt::eventsShownBy(before, after), c.shown);
    EXPECT_EQ(kt::mayHaveChanged(before, after), c.mayHaveChanged);
  }
}

}  // namespace
