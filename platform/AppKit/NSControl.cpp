#include "NSControl.h"

#include <algorithm>
#include <vector>

class NSControl::Observers final : public kt::Registrar {
 public:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Observer> observer;
  };

  std::uint64_t add(Observer observer) {
    const std::uint64_t id = nextId_++;
    entries_.push_back({id, std::make_shared<Observer>(std::move(observer))});
    return id;
  }

  void unregister(std::uint64_t id) override {
    // Taken out before it is destroyed: what the observer captured may drop other observers.
    std::shared_ptr<Observer> removed;
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != entries_.end()) {
      removed = std::move(it->observer);
      entries_.erase(it);
    }
  }

  bool isRegistered(std::uint64_t id) const override {
    return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  }

  std::vector<Entry> snapshot() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

NSControl::NSControl() : observers_(std::make_shared<Observers>()) {}

NSControl::~NSControl() = default;

kt::Registration NSControl::addObserver(Observer observer) {
  const std::uint64_t id = observers_->add(std::move(observer));
  return kt::Registration(observers_, id);
}

void NSControl::setHidden(bool hidden) {
  if (hidden_ != hidden) {
    hidden_ = hidden;
    didChange(ControlProperty::Hidden);
  }
}

void NSControl::setEnabled(bool enabled) {
  if (enabled_ != enabled) {
    enabled_ = enabled;
    didChange(ControlProperty::Enabled);
  }
}

void NSControl::performClick() {
  if (hidden_ || !enabled_) {
    return;
  }
  // The action may drop the last reference to this control (a view torn down from a button).
  auto keepAlive = weak_from_this().lock();
  respondToClick();
  sendAction();
}

bool NSControl::sendAction() {
  // The locked pointer also keeps the target alive until its operation returns.
  auto target = target_.lock();
  if (!target || action_.empty() || !target->respondsToSelector(action_)) {
    return false;
  }
  // Copied: the operation may set another action on this very control.
  std::string selector = action_;
  target->performSelector(selector, this);
  return true;
}

void NSControl::didChange(ControlProperty property) {
  // Over a snapshot, since an observer may add or drop observers, or drop this control.
  auto keepAlive = weak_from_this().lock();
  const std::shared_ptr<Observers> observers = observers_;
  for (const Observers::Entry& entry : observers->snapshot()) {
    if (observers->isRegistered(entry.id)) {
      (*entry.observer)(*this, property);
    }
  }
}
