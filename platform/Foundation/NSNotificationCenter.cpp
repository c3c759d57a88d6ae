/*
 * Keeps a mutex-guarded list of observers and calls the matching handlers on the posting thread.
 * Adding an observer returns a registration that shares the list, so it can be dropped after the
 * centre is gone. A post copies the matching entries under the lock, then runs their handlers with
 * the lock released, checking each id again just before its call.
 */
#include "NSNotificationCenter.h"

#include <algorithm>
#include <mutex>
#include <vector>

class NSNotificationCenter::Observers final : public kt::Registrar {
 public:
  struct Entry {
    std::uint64_t id;
    std::string name;
    const void* object;
    std::shared_ptr<Handler> handler;
  };

  std::uint64_t add(std::string name, const void* object, Handler handler) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    entries_.push_back(Entry{id, std::move(name), object, std::make_shared<Handler>(std::move(handler))});
    return id;
  }

  void unregister(std::uint64_t id) override {
    // The handler goes outside the lock: what it captured may remove observers as it is destroyed.
    std::shared_ptr<Handler> removed;
    // Declared after removed, so it is destroyed first: the mutex is free again by the time the
    // handler's last reference may go.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != entries_.end()) {
      removed = std::move(it->handler);
      entries_.erase(it);
    }
  }

  bool isRegistered(std::uint64_t id) const override {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  }

  std::vector<Entry> matching(const NSNotification& notification) const {
    std::vector<Entry> found;
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if ((e.name.empty() || e.name == notification.name) &&
          (e.object == nullptr || e.object == notification.object.get())) {
        // The copy shares ownership of the handler, so one that unregisters itself stays alive
        // until its call returns. Entries keep their order of registration.
        found.push_back(e);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

NSNotificationCenter::NSNotificationCenter() : observers_(std::make_shared<Observers>()) {}

NSNotificationCenter::~NSNotificationCenter() = default;

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter();
  return *center;
}

kt::Registration NSNotificationCenter::addObserverForName(std::string name, const void* object,
                                                          Handler handler) {
  const std::uint64_t id = observers_->add(std::move(name), object, std::move(handler));
  return kt::Registration(observers_, id);
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  // Deliver over a snapshot: an observer may add or remove observers, itself included.
  const std::shared_ptr<Observers> observers = observers_;
  for (const Observers::Entry& e : observers->matching(notification)) {
    // The check takes the lock and releases it before the call, so a handler can add or remove
    // observers without deadlock.
    if (observers->isRegistered(e.id)) {
      (*e.handler)(notification);
    }
  }
}
