#include "UiViewLoader.h"

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"

namespace {

void applyCommonProperties(NSControl& control, const UiWidget& widget) {
  control.setIdentifier(widget.objectName);
  if (widget.enabled) {
    control.setEnabled(*widget.enabled);
  }
  if (widget.visible) {
    control.setHidden(!*widget.visible);
  }
}

std::shared_ptr<NSImageView> imageViewFor(const UiWidget& widget) {
  auto view = std::make_shared<NSImageView>();
  applyCommonProperties(*view, widget);
  view->setImagePath(widget.pixmap);
  return view;
}

}  // namespace

std::shared_ptr<NSControl> UiViewLoader::controlFor(const UiWidget& widget) {
  const std::string& kind = widget.className;
  if (kind == "QLabel" && widget.pixmap) {
    return imageViewFor(widget);
  }
  if (kind == "QLabel" || kind == "QLineEdit") {
    auto field = std::make_shared<NSTextField>();
    applyCommonProperties(*field, widget);
    field->setStringValue(widget.text.value_or(""));
    return field;
  }
  if (kind == "QCheckBox" || kind == "QPushButton") {
    bool checkBox = kind == "QCheckBox";
    auto button = std::make_shared<NSButton>(checkBox ? NSButtonType::Switch : NSButtonType::MomentaryPushIn);
    applyCommonProperties(*button, widget);
    button->setTitle(widget.text.value_or(""));
    if (checkBox && widget.checked.value_or(false)) {
      button->setState(NSControlStateValueOn);
    }
    return button;
  }
  return nullptr;
}

kt::Result<LoadedView> UiViewLoader::loadView(const std::string& layoutPath,
                                              const std::shared_ptr<NSObject>& owner) {
  auto form = UiForm::readFromFile(layoutPath);
  if (!form) {
    return tl::unexpected(form.error());
  }
  LoadedView loaded{std::make_shared<NSView>(), {}};
  for (const UiWidget& widget : form->widgets()) {
    std::shared_ptr<NSControl> control = controlFor(widget);
    if (!control) {
      continue;
    }
    auto connection = owner->connectOutlet(widget.objectName, control);
    if (connection == NSObject::OutletConnection::WrongKind && widget.className == "QLabel" &&
        !widget.pixmap) {
      control = imageViewFor(widget);
      connection = owner->connectOutlet(widget.objectName, control);
    }
    if (connection == NSObject::OutletConnection::WrongKind) {
      loaded.problems.push_back(form->messageAt(
          widget.line, "outlet \"" + widget.objectName + "\" cannot take a " + widget.className));
    }
    if (widget.action) {
      if (owner->respondsToSelector(*widget.action)) {
        control->setTarget(owner);
        control->setAction(*widget.action);
      } else {
        loaded.problems.push_back(form->messageAt(widget.line, "unknown action \"" + *widget.action + "\""));
      }
    }
    loaded.view->addSubview(std::move(control));
  }
  return loaded;
}
