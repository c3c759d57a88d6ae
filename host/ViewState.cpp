/*
 * Builds a JSON snapshot of a window from its models, without changing them. Each control of the
 * content view becomes an object chosen by its dynamic type, and an open sheet becomes its texts
 * and button titles. The size comes from the caller, while the title is read from the window.
 */
#include "ViewState.h"

#include <QJsonArray>

#include "AppKit/AlertSheet.h"
#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"

namespace {

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

QJsonObject stateOf(const NSControl& control) {
  QJsonObject state{{"enabled", control.isEnabled()}, {"hidden", control.isHidden()}};
  if (auto* image = dynamic_cast<const NSImageView*>(&control)) {
    state["class"] = "NSImageView";
    // The key stays present without an image, holding null.
    state["image"] = image->imagePath() ? QJsonValue(qt(*image->imagePath())) : QJsonValue();
  } else if (auto* field = dynamic_cast<const NSTextField*>(&control)) {
    state["class"] = "NSTextField";
    state["stringValue"] = qt(field->stringValue());
  } else if (auto* button = dynamic_cast<const NSButton*>(&control)) {
    state["class"] = "NSButton";
    state["title"] = qt(button->title());
    // Only a check box reports a state; a mixed one gives -1.
    if (button->buttonType() == NSButtonType::Switch) {
      state["state"] = static_cast<qint64>(button->state());
    }
  } else {
    // Any other kind of control is still listed, with just the shared keys.
    state["class"] = "NSControl";
  }
  return state;
}

QJsonValue stateOf(const AlertSheet* sheet) {
  // A sheet that has ended has given up its alert, so it reads as null, like no sheet.
  if (!sheet || !sheet->alert()) {
    return QJsonValue();
  }
  const NSAlert& alert = *sheet->alert();
  QJsonArray buttons;
  for (const std::string& title : alert.buttonTitles()) {
    buttons.append(qt(title));
  }
  return QJsonObject{{"messageText", qt(alert.messageText())},
                     {"informativeText", qt(alert.informativeText())},
                     {"buttons", buttons}};
}

}  // namespace

QJsonObject ViewState::of(const NSWindow& window, QSize size, const AlertSheet* sheet) {
  QJsonObject outlets;
  if (const auto& view = window.contentView()) {
    for (const auto& control : view->subviews()) {
      // Identifiers are keys: of two controls sharing one, the later replaces the earlier.
      outlets[qt(control->identifier())] = stateOf(*control);
    }
  }
  return QJsonObject{
      {"window",
       QJsonObject{{"title", qt(window.title())}, {"width", size.width()}, {"height", size.height()}}},
      {"outlets", outlets},
      {"sheet", stateOf(sheet)},
  };
}
