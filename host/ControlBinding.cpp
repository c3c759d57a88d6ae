/*
 * Keeps a Qt widget and its control model in step. bind() first checks that the two kinds fit; the
 * constructor then subscribes to the model, copies its present values into the widget and connects
 * the widget's signals. Model changes reach the widget through show(), while clicks, edits and
 * Return go back to the model through a weak pointer that is locked anew for each event.
 */
#include "ControlBinding.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QSignalBlocker>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"

namespace {

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

const char* kindOf(const NSControl& control) {
  if (dynamic_cast<const NSImageView*>(&control)) {
    return "NSImageView";
  }
  if (dynamic_cast<const NSTextField*>(&control)) {
    return "NSTextField";
  }
  if (dynamic_cast<const NSButton*>(&control)) {
    return "NSButton";
  }
  return "control";
}

// Decides by the run-time type of both sides, so an NSButton offered to a QLabel gives false and
// bind() fails. show() relies on this when it uses static_cast for buttons and images, so a
// pairing added here may need a change there too.
bool canShow(QWidget& widget, const NSControl& control) {
  if (dynamic_cast<const NSImageView*>(&control)) {
    return qobject_cast<QLabel*>(&widget);
  }
  if (dynamic_cast<const NSTextField*>(&control)) {
    return qobject_cast<QLabel*>(&widget) || qobject_cast<QLineEdit*>(&widget);
  }
  if (dynamic_cast<const NSButton*>(&control)) {
    return qobject_cast<QAbstractButton*>(&widget);
  }
  return false;
}

// Any value other than on or off, mixed included, shows as partly checked.
Qt::CheckState checkStateFor(NSControlStateValue state) {
  switch (state) {
    case NSControlStateValueOn:
      return Qt::Checked;
    case NSControlStateValueOff:
      return Qt::Unchecked;
    default:
      return Qt::PartiallyChecked;
  }
}

}  // namespace

kt::Result<ControlBinding*> ControlBinding::bind(QWidget& widget, const std::shared_ptr<NSControl>& control) {
  if (!control || !canShow(widget, *control)) {
    return kt::failure(std::string(widget.metaObject()->className()) + " \"" +
                       widget.objectName().toStdString() + "\" cannot show an " +
                       (control ? kindOf(*control) : "absent control"));
  }
  // The widget becomes the QObject parent and deletes the binding, so the returned pointer is
  // borrowed and dangles once the widget is gone.
  return new ControlBinding(widget, control);
}

ControlBinding::ControlBinding(QWidget& widget, const std::shared_ptr<NSControl>& control)
    : QObject(&widget), widget_(widget), control_(control) {
  // The observer captures this, so its registration is held in a member that goes with the
  // binding.
  observation_ =
      control->addObserver([this](NSControl& changed, ControlProperty property) { show(changed, property); });
  showAll(*control);
  if (!control->accessibilityLabel().empty()) {
    widget.setAccessibleName(qt(control->accessibilityLabel()));
  }
  if (!control->accessibilityHelp().empty()) {
    widget.setAccessibleDescription(qt(control->accessibilityHelp()));
  }

  if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
    connect(button, &QAbstractButton::clicked, this, &ControlBinding::forwardClick);
  } else if (auto* edit = qobject_cast<QLineEdit*>(&widget)) {
    // textEdited comes from the user's editing and not from setText(), so text written by show()
    // is not sent back to the model. Once the model is gone the lock gives null and the edit is
    // dropped.
    connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (auto field = std::dynamic_pointer_cast<NSTextField>(control_.lock())) {
        field->setStringValue(text.toStdString());
      }
    });
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (auto field = control_.lock(); field && field->isEnabled()) {
        field->sendAction();
      }
    });
  }
}

void ControlBinding::showAll(const NSControl& control) {
  for (ControlProperty property :
       {ControlProperty::StringValue, ControlProperty::Title, ControlProperty::State,
        ControlProperty::Enabled, ControlProperty::Hidden, ControlProperty::Image}) {
    show(control, property);
  }
}

void ControlBinding::show(const NSControl& control, ControlProperty property) {
  const QSignalBlocker quiet(&widget_);
  switch (property) {
    case ControlProperty::Hidden:
      widget_.setHidden(control.isHidden());
      break;
    case ControlProperty::Enabled:
      widget_.setEnabled(control.isEnabled());
      break;
    case ControlProperty::StringValue:
      if (auto* field = dynamic_cast<const NSTextField*>(&control)) {
        if (auto* label = qobject_cast<QLabel*>(&widget_)) {
          label->setText(qt(field->stringValue()));
        } else if (auto* edit = qobject_cast<QLineEdit*>(&widget_);
                   edit && edit->text() != qt(field->stringValue())) {
          // Only when it differs, so the user's cursor stays where it is while they type.
          edit->setText(qt(field->stringValue()));
        }
      }
      break;
    case ControlProperty::Title:
      if (auto* button = dynamic_cast<const NSButton*>(&control)) {
        static_cast<QAbstractButton&>(widget_).setText(qt(button->title()));
      }
      break;
    case ControlProperty::State:
      if (auto* button = dynamic_cast<const NSButton*>(&control)) {
        if (auto* box = qobject_cast<QCheckBox*>(&widget_)) {
          // A mixed state comes only from code; the user's clicks go between on and off.
          box->setTristate(button->state() == NSControlStateValueMixed);
          box->setCheckState(checkStateFor(button->state()));
        }
      }
      break;
    case ControlProperty::Image:
      if (auto* image = dynamic_cast<const NSImageView*>(&control)) {
        auto& label = static_cast<QLabel&>(widget_);
        if (image->imagePath()) {
          label.setPixmap(QPixmap(qt(*image->imagePath())));
        } else {
          label.clear();
        }
      }
      break;
  }
}

void ControlBinding::forwardClick() {
  // Held as a shared pointer to the end, so the model outlives its own action and can still be
  // read by show() afterwards.
  auto control = control_.lock();
  if (!control) {
    return;
  }
  // The action may take the view down with this widget.
  QPointer<ControlBinding> self(this);
  // Qt has already changed a check box's state; the model makes its own change, which the widget
  // then shows, so the two cannot part however the model reads a click.
  control->performClick();
  // Sets the box again whatever the model did: if Qt has cleared it but the model stayed on, this
  // puts the tick back. A null self means that the action destroyed the binding, so no member may
  // be touched any more.
  if (self) {
    show(*control, ControlProperty::State);
  }
}
