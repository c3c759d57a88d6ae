/*
 * Defaults for an object with no operations or outlets: selectors are ignored and no outlet is
 * found.
 */
#include "NSObject.h"

NSObject::~NSObject() = default;

bool NSObject::respondsToSelector(std::string_view) const {
  return false;
}

void NSObject::performSelector(std::string_view, NSObject*) {}

NSObject::OutletConnection NSObject::connectOutlet(std::string_view, const std::shared_ptr<NSObject>&) {
  return OutletConnection::NoSuchOutlet;
}
