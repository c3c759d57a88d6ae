#pragma once

#include <memory>
#include <string>

#include "AppKit/NSObject.h"

class NSView;
class SheetPresenter;

// A window as far as a pane needs one: a title, the view it shows and the front end's way of
// showing sheets on it (see SheetPresenter). Made by a front end with std::make_shared, so the
// view can find its way back to it; it owns its content view and presenter.
//
// Main thread only.
class NSWindow : public NSObject {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  const std::shared_ptr<NSView>& contentView() const { return contentView_; }
  // Shows view in this window; the view it showed before no longer has a window.
  void setContentView(std::shared_ptr<NSView> view);

  // Null until a front end sets one: then nothing can show a sheet here.
  const std::shared_ptr<SheetPresenter>& sheetPresenter() const { return sheetPresenter_; }
  void setSheetPresenter(std::shared_ptr<SheetPresenter> presenter) {
    sheetPresenter_ = std::move(presenter);
  }

 private:
  std::string title_;
  std::shared_ptr<NSView> contentView_;
  std::shared_ptr<SheetPresenter> sheetPresenter_;
};
