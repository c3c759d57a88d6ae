#pragma once

#include <memory>

#include <QPixmap>
#include <QWidget>

// The host's window: shows one pane's view (or the error view that stands in for it) and renders
// itself for a screenshot.
class PaneWindow : public QWidget {
 public:
  explicit PaneWindow(QWidget* parent = nullptr);

  // Shows content, sized as its layout asks.
  void setContent(std::unique_ptr<QWidget> content);

  // The window as it looks, with the sheet dialog (if any) drawn where it hangs over it.
  QPixmap snapshot(QWidget* sheet) const;
};
