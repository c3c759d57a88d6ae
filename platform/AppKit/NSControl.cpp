/*
 * Keeps a control's shared properties, tells observers of changes and turns clicks into actions.
 * Observers live in a registry that the control owns and each Observation refers to weakly, so
 * either may go first. A click lets the control respond before the action is sent.
 */
#include "NSControl.h"

#include <algorithm>

struct NSControl::Observation::Registry {
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Observer> observer;
  };
  std::vector<Entry> entries;
  // Ids only count up, so a dropped observer's id is not taken by a later one.
  std::uint64_t nextId = 1;

  bool contains(std::uint64_t id) const {
    return std::any_of(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
  }
};

NSControl::Observation& NSControl::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Drops the observer held so far; otherwise its entry would stay registered with no handle
    // left to remove it.
    reset();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
    other.registry_.reset();
  }
  return *this;
}

void NSControl::Observation::reset() {
  if (auto registry = registry_.lock()) {
    std::erase_if(registry->entries, [this](const Registry::Entry& e) { return e.id == id_; });
  }
  registry_.reset();
}

NSControl::NSControl() : observers_(std::make_shared<Observation::Registry>()) {}

NSControl::~NSControl() = default;

NSControl::Observation NSControl::addObserver(Observer observer) {
  std::uint64_t id = observers_->nextId++;
  // Held by shared pointer so that a snapshot in didChange() keeps the function alive even if it
  // removes its own entry while running.
  observers_->entries.push_back({id, std::make_shared<Observer>(std::move(observer))});
  return Observation(observers_, id);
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
  auto registry = observers_;
  std::vector<Observation::Registry::Entry> snapshot = registry->entries;
  for (const auto& entry : snapshot) {
    // An observer dropped by an earlier one in this round is skipped; one added during the round
    // waits for the next change.
    if (registry->contains(entry.id)) {
      (*entry.observer)(*this, property);
    }
  }
}
