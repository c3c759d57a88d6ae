#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <QObject>
#include <QPointer>

#include "AppKit/AlertSheet.h"
#include "AppKit/SheetPresenter.h"

class AlertDialog;
class QWidget;

// Shows a window's sheets as window-modal dialogs over the Qt window (AlertDialog), opened with
// QDialog::open(): presentSheet() returns at once, and the dialog's button, Escape or closing it
// ends the sheet. One sheet is shown at a time; a sheet begun while another is up waits behind it.
// When the last sheet closes, the focus goes back to the control that had it before (the next one
// in the chain where the answer disabled it).
//
// Answers added with addAnswer() stand in for a user: the n-th answer presses the matching button
// of the n-th sheet shown, on a later main-loop turn, as a click would.
//
// The presenter observes the Qt window (the window holds the dialogs); a sheet presented once the
// window is gone ends at once with AlertSheet::cancelReturnCode(). Main thread only.
class QtSheetPresenter final : public SheetPresenter {
 public:
  explicit QtSheetPresenter(QWidget& window);
  ~QtSheetPresenter() override;

  void presentSheet(NSWindow& window, std::shared_ptr<AlertSheet> sheet) override;

  // The return code for the next sheet shown that has none yet.
  void addAnswer(NSModalResponse returnCode);

  // The sheet on screen and its dialog; null when none is.
  const AlertSheet* currentSheet() const { return shown_.get(); }
  QWidget* currentDialog() const;

 private:
  void show(std::shared_ptr<AlertSheet> sheet);
  // Ends the sheet shown as the `serial`-th, unless it has ended already.
  void finish(std::uint64_t serial, NSModalResponse returnCode);

  // The receiver of the dialogs' signals: it goes with the presenter, and their connections
  // with it, while dialogs that were answered may still be waiting to be deleted.
  QObject receiver_;
  QPointer<QWidget> window_;
  std::shared_ptr<AlertSheet> shown_;
  std::uint64_t shownSerial_ = 0;
  QPointer<AlertDialog> dialog_;
  // What had the keyboard's focus before the sheet, to have it again after.
  QPointer<QWidget> focusBefore_;
  std::deque<std::shared_ptr<AlertSheet>> waiting_;
  std::deque<NSModalResponse> answers_;
};
