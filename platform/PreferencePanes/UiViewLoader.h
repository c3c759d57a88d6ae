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
//
// The layout is the base one, in the language it was written in (English); its texts are
// localized as a bundle's are: the key "<objectName>.text" in the strings table named after the
// layout (PrefPane.ui: PrefPane.strings), looked up in the <lang>.lproj folders of the resources
// folder that holds the layout with NSBundle's order (the user's languages, English, Base), each
// text on its own, and the layout's own text where no table has it.
class UiViewLoader : public ViewLoader {
 public:
  kt::Result<LoadedView> loadView(const std::string& layoutPath,
                                  const std::shared_ptr<NSObject>& owner) override;

  // The model for one widget of a form, or null for a widget that has none.
  static std::shared_ptr<NSControl> controlFor(const UiWidget& widget);
};
