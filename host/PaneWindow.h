#pragma once

#include <memory>

#include <QPixmap>
#include <QWidget>

// The host's window: shows one pane's view (or the error view that stands in for it) and renders
// itself for a screenshot.
//
// A pane is laid out for one size, as preference panes are: the window takes the size of its
// content and keeps it. Ctrl+W and Ctrl+Q close it, which ends the program.
//
// For the keyboard: Tab goes through the content's controls as they stand on the screen, top to
// bottom and then left to right, whatever order the layout was written in; the first of them has
// the focus, visibly, from the start; Return and Enter press the focused push button as Space
// does.
class PaneWindow : public QWidget {
 public:
  explicit PaneWindow(QWidget* parent = nullptr);

  // Shows content at the size its layout asks for, and fixes the window to that size.
  void setContent(std::unique_ptr<QWidget> content);

  // Brings the window to the front and gives it the focus, as when the pane is opened again.
  void bringToFront();

  // The window as it looks, with the sheet dialog (if any) drawn where it hangs over it.
  QPixmap snapshot(QWidget* sheet) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void orderTabsByPlace(QWidget& content);
};
