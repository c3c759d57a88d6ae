#pragma once

#include <cstdint>

class MessageChannel;
class ScratchHome;

// A reload-latency follower (ReloadFollower.h) in the shape the watcher's contract asks for, with
// nothing else: a thread of its own blocked on one inotify instance hands each batch to the main
// thread through an eventfd; the main thread re-arms the watch on the new file and reads it with
// libplist. Like the store, it holds the watched file open (O_PATH) from one replacement to the
// next, so a replacement shows as IN_ATTRIB with no links left, not as IN_DELETE_SELF.
int followWithInotifyThread(MessageChannel& line, const ScratchHome& home, std::int64_t last);
