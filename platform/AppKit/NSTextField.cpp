/*
 * Stores the text and calls didChange only when it differs.
 */
#include "NSTextField.h"

void NSTextField::setStringValue(std::string value) {
  if (stringValue_ != value) {
    stringValue_ = std::move(value);
    didChange(ControlProperty::StringValue);
  }
}
