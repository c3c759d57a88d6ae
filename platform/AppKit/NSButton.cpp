/*
 * Changes a button's title and state, telling observers only when the value differs.
 */
#include "NSButton.h"

void NSButton::setTitle(std::string title) {
  if (title_ != title) {
    title_ = std::move(title);
    didChange(ControlProperty::Title);
  }
}

void NSButton::setState(NSControlStateValue state) {
  if (state_ != state) {
    state_ = state;
    didChange(ControlProperty::State);
  }
}

void NSButton::respondToClick() {
  if (type_ == NSButtonType::Switch) {
    // Mixed (-1) is not On, so it turns On.
    setState(state_ == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn);
  }
}
