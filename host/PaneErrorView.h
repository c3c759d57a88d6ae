#pragma once

#include <string>

#include <QWidget>

// What the window shows in place of a pane that cannot be used: what failed and where, so that
// the user sees the reason rather than a blank view.
class PaneErrorView : public QWidget {
 public:
  // message: the loader's account, one problem a line, each naming its file.
  explicit PaneErrorView(const std::string& message, QWidget* parent = nullptr);
};
