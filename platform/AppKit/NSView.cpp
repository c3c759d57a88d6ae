/*
 * Keeps controls in the order added; lookup scans them, so the first of two equal identifiers
 * wins.
 */
#include "NSView.h"

#include <algorithm>

void NSView::addSubview(std::shared_ptr<NSControl> control) {
  // Null stays out because the lookup dereferences each entry.
  if (control) {
    subviews_.push_back(std::move(control));
  }
}

std::shared_ptr<NSControl> NSView::viewWithIdentifier(std::string_view name) const {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [name](const std::shared_ptr<NSControl>& c) { return c->identifier() == name; });
  return it == subviews_.end() ? nullptr : *it;
}
