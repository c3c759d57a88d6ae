#pragma once

#include <optional>
#include <vector>

#include <QDialog>

#include "AppKit/NSAlert.h"

class QPushButton;

// An alert drawn as a sheet: a window-modal dialog of the window it is given, with its icon by
// style, its message and informative text, and its buttons in the alert's order, the first the
// default. Pressing a button finishes the dialog
// (accepted) with that button's return code; Escape and closing it finish it (rejected) with
// AlertSheet::cancelReturnCode().
//
// Only the first button answers Return, even while another has the focus, so a stray key press
// never picks the later, destructive choice.
class AlertDialog : public QDialog {
 public:
  AlertDialog(const NSAlert& alert, QWidget* parent);

  // Presses the button of returnCode as a user does; a code that no button has finishes the
  // dialog with it directly.
  void answer(NSModalResponse returnCode);

  // What the dialog finished with.
  NSModalResponse returnCode() const;

 private:
  void finishWith(NSModalResponse returnCode);

  std::vector<QPushButton*> buttons_;
  std::optional<NSModalResponse> returnCode_;
};
