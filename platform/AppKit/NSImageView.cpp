/*
 * Stores the image path and tells observers when it differs.
 */
#include "NSImageView.h"

void NSImageView::setImagePath(std::optional<std::string> path) {
  if (imagePath_ != path) {
    imagePath_ = std::move(path);
    didChange(ControlProperty::Image);
  }
}
