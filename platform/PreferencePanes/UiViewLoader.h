#pragma once

#include <memory>

#include "PreferencePanes/UiForm.h"
#include "PreferencePanes/ViewLoader.h"

class NSControl;

// The platform's view loader: builds control models from a Qt Designer form without Qt.
//
// Which widget becomes which model (controlFor):
//   QLabel with a pixmap                  NSImageView showing that file
//   QLabel, QLineEdit                     NSTextField with the text
//   QCheckBox                             NSButton, check box: the text as title, checked as state
//   QPushButton                           NSButton, push button: the text as title
//   anything else (containers, lines)     no control
// Every control takes the widget's object name as its identifier, and `enabled` and `visible`
// when the form sets them. A QLabel without a pixmap whose name is an outlet that takes a
// picture view becomes an empty NSImageView instead (the owner decides, through connectOutlet).
class UiViewLoader : public ViewLoader {
 public:
  kt::Result<LoadedView> loadView(const std::string& layoutPath,
                                  const std::shared_ptr<NSObject>& owner) override;

  // The model for one widget of a form, or null for a widget that has none.
  static std::shared_ptr<NSControl> controlFor(const UiWidget& widget);
};
