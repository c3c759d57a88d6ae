#include "NSNotificationCenter.h"

#include <algorithm>

NSNotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(other.center_), id_(other.id_) {
  other.center_ = nullptr;
}

NSNotificationCenter::Observation& NSNotificationCenter::Observation::operator=(
    Observation&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = other.center_;
    id_ = other.id_;
    other.center_ = nullptr;
  }
  return *this;
}

void NSNotificationCenter::Observation::reset() {
  if (center_) {
    center_->remove(id_);
    center_ = nullptr;
  }
}

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter();
  return *center;
}

NSNotificationCenter::Observation NSNotificationCenter::addObserverForName(std::string name,
                                                                           const void* object,
                                                                           Handler handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  entries_.push_back(Entry{id, std::move(name), object, std::make_shared<Handler>(std::move(handler))});
  return Observation(this, id);
}

void NSNotificationCenter::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

bool NSNotificationCenter::isRegistered(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  // Deliver over a snapshot: an observer may add or remove observers, itself included.
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if ((e.name.empty() || e.name == notification.name) &&
          (e.object == nullptr || e.object == notification.object.get())) {
        snapshot.push_back(e);
      }
    }
  }
  for (const Entry& e : snapshot) {
    if (isRegistered(e.id)) {
      (*e.handler)(notification);
    }
  }
}
