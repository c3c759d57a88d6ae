#pragma once

#include <memory>

#include "PreferencePanes/ViewLoader.h"

class QWidget;

// The host's view loader: builds the control models and their wiring as the platform's own
// loader does (UiViewLoader: outlets, `action` properties), builds real Qt widgets from the same
// Designer form, and binds each widget to the model of the same object name (ControlBinding).
//
// The form's widgets must be Qt's own: Designer plugins are not loaded (they cost start time and
// memory, and a pane needs none).
//
// Main thread only, with the application object made.
class QtViewLoader : public ViewLoader {
 public:
  QtViewLoader();
  ~QtViewLoader() override;

  kt::Result<LoadedView> loadView(const std::string& layoutPath,
                                  const std::shared_ptr<NSObject>& owner) override;

  // The top-level widget of the last view loaded, for the caller to place in a window; null
  // before a load, after a failed one, and once taken.
  std::unique_ptr<QWidget> takeWidget();

 private:
  std::unique_ptr<QWidget> widget_;
};
