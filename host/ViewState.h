#pragma once

#include <QJsonObject>
#include <QSize>

class AlertSheet;
class NSWindow;

// The state of a pane's window as the models hold it, for scripts and tests:
//   {"window": {"title", "width", "height"},
//    "outlets": {"<name>": {"class": "NSTextField", "stringValue", "enabled", "hidden"}
//                          {"class": "NSButton", "title", "state" (check boxes), "enabled", "hidden"}
//                          {"class": "NSImageView", "image" (a path or null), "enabled", "hidden"}},
//    "sheet": null or {"messageText", "informativeText", "buttons": [titles, in order]}}
// Every control of the window's view is listed under the name the layout gives it.
class ViewState {
 public:
  static QJsonObject of(const NSWindow& window, QSize size, const AlertSheet* sheet);
};
