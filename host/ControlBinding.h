#pragma once

#include <memory>

#include <QObject>

#include "AppKit/NSControl.h"
#include "Foundation/Registration.h"
#include "Foundation/Result.h"

class QWidget;

// Shows one control model in one Qt widget, and sends the user's clicks on the widget to the
// model:
//   NSTextField  in a QLabel or QLineEdit   the text; a line edit's edits go into the model and
//                                           Return sends the action
//   NSButton     in a QAbstractButton       the title, and the state in a QCheckBox; a click is
//                                           the model's performClick(), so a check box's new
//                                           state is the model's before the action goes out
//   NSImageView  in a QLabel                the picture at the image path
// and for every kind whether it is enabled and hidden.
//
// A change to the model shows at once; the widget is set with its signals blocked, so showing a
// model never makes a click of its own. The binding is a child of the widget and goes with it;
// it observes the model, which the pane's view owns.
//
// Main thread only.
class ControlBinding : public QObject {
 public:
  // Binds control to widget, or says why this widget cannot show that kind of control.
  static kt::Result<ControlBinding*> bind(QWidget& widget, const std::shared_ptr<NSControl>& control);

 private:
  ControlBinding(QWidget& widget, const std::shared_ptr<NSControl>& control);

  void show(const NSControl& control, ControlProperty property);
  void showAll(const NSControl& control);
  void forwardClick();

  QWidget& widget_;
  std::weak_ptr<NSControl> control_;
  kt::Registration observation_;
};
