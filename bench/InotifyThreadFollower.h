#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "LibplistPeer.h"

class MessageChannel;
class ScratchHome;

// A follower of the preferences file in the shape the watcher's contract asks for, with nothing
// else: a thread of its own blocked on one inotify instance hands each batch to the main thread
// through an eventfd; the main thread re-arms the watch on the new file and reads it with
// libplist. Like the store, it holds the watched file open (O_PATH) from one replacement to the
// next, so a replacement shows as IN_ATTRIB with no links left, not as IN_DELETE_SELF. It tells
// nothing to anyone.
//
// Main thread only, but for the thread it starts.
class InotifyThreadFollower {
 public:
  // Binds as the store binds, and no more: the file now at path held and watched, read and
  // parsed, and the thread started. Null when any of it fails.
  static std::unique_ptr<InotifyThreadFollower> bind(const std::string& path);

  InotifyThreadFollower(const InotifyThreadFollower&) = delete;
  InotifyThreadFollower& operator=(const InotifyThreadFollower&) = delete;
  // Stops the thread and waits for it.
  ~InotifyThreadFollower();

  // The tree read last; null when that read failed.
  plist_t root() const { return root_.get(); }

  // Readable once the thread has handed over a batch, for poll(2) on the main thread.
  int descriptor() const;
  // Takes the batches handed over. When they ended the file read last, re-arms the watch on the
  // file now at the path (before the read, so a replacement during the read is seen too) and
  // reads it: whether it read. The replaced file stays held, and the tree read before it kept,
  // until letGoOfReplaced().
  bool takeChanges();
  // Closes the replaced file (the last close, which evicts it) and frees the tree read before:
  // once the new contents have been answered for, as a follower's loop turns.
  void letGoOfReplaced();

 private:
  struct Heard {
    int wd;
    std::uint32_t mask;
  };
  // The file the watch is on, held.
  struct HeldFile {
    kt::FileDescriptor file;
    int wd = -1;
  };

  InotifyThreadFollower(std::string path, kt::FileDescriptor inotify, kt::FileDescriptor doorbell,
                        kt::FileDescriptor stop)
      : path_(std::move(path)),
        inotify_(std::move(inotify)),
        doorbell_(std::move(doorbell)),
        stop_(std::move(stop)) {}

  HeldFile watchFile() const;
  bool replaced(const std::vector<Heard>& batch) const;
  void listen();  // the thread

  const std::string path_;
  const kt::FileDescriptor inotify_;
  const kt::FileDescriptor doorbell_;  // written by the thread after each batch it queues
  const kt::FileDescriptor stop_;      // written by the destructor
  HeldFile held_;
  HeldFile replaced_;
  LibplistPeer::OwnedPlist root_;
  LibplistPeer::OwnedPlist previousRoot_;

  std::mutex mutex_;
  std::vector<Heard> queued_;  // mutex_ held

  std::thread thread_;  // last: it runs on everything above
};

// The reload-latency follower (ReloadFollower.h) with an InotifyThreadFollower.
int followWithInotifyThread(MessageChannel& line, const ScratchHome& home, std::int64_t last);
