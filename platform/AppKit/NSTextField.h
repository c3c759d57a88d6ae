#pragma once

#include <string>

#include "AppKit/NSControl.h"

// A label or a text field: the text it shows.
class NSTextField : public NSControl {
 public:
  const std::string& stringValue() const { return stringValue_; }
  void setStringValue(std::string value);

 private:
  std::string stringValue_;
};
