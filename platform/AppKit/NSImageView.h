#pragma once

#include <optional>
#include <string>

#include "AppKit/NSControl.h"

// A picture view: the path of the image file it shows, or none. The model does not read the
// file; a front end draws it.
class NSImageView : public NSControl {
 public:
  const std::optional<std::string>& imagePath() const { return imagePath_; }
  void setImagePath(std::optional<std::string> path);

 private:
  std::optional<std::string> imagePath_;
};
