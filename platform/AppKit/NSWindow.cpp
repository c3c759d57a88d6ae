#include "NSWindow.h"

#include "AppKit/NSView.h"

void NSWindow::setContentView(std::shared_ptr<NSView> view) {
  // The old link goes first, so setting the same view again still leaves it linked here.
  if (contentView_) {
    contentView_->window_.reset();
  }
  contentView_ = std::move(view);
  if (contentView_) {
    contentView_->window_ = std::static_pointer_cast<NSWindow>(weak_from_this().lock());
  }
}
