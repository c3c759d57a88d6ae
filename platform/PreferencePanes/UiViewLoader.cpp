#include "UiViewLoader.h"

#include <filesystem>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "Foundation/NSBundle.h"

namespace {

// The strings tables of a layout: named after it (PrefPane.ui: PrefPane.strings), in the language
// folders of the resources folder that holds it, whether the layout lies in that folder or in
// one of its .lproj folders (Base.lproj).
class LayoutTexts {
 public:
  // For /R/Base.lproj/PrefPane.ui the folder becomes /R and the table PrefPane; /R/PrefPane.ui
  // gives the same pair.
  explicit LayoutTexts(const std::string& layoutPath) {
    std::filesystem::path layout(layoutPath);
    std::filesystem::path folder = layout.parent_path();
    if (folder.extension() == ".lproj") {
      folder = folder.parent_path();
    }
    bundle_ = NSBundle::bundleWithResourceFolder(folder.string());
    table_ = layout.stem().string();
  }

  // The widget's text in the user's language, each text on its own: the first of the user's
  // languages whose table has it, then English, then the layout's own text.
  std::optional<std::string> textOf(const UiWidget& widget) const {
    return translated(widget, ".text", widget.text);
  }

  // The same for a property of the widget's: "<widget name><property>" in the tables.
  std::optional<std::string> translated(const UiWidget& widget, const char* property,
                                        const std::optional<std::string>& text) const {
    if (!text || text->empty() || widget.objectName.empty()) {
      return text;
    }
    return bundle_->localizedStringForKey(widget.objectName + property, *text, table_);
  }

 private:
  std::shared_ptr<NSBundle> bundle_;
  std::string table_;
};

void applyCommonProperties(NSControl& control, const UiWidget& widget) {
  control.setIdentifier(widget.objectName);
  control.setAccessibilityLabel(widget.accessibleName.value_or(""));
  control.setAccessibilityHelp(widget.accessibleDescription.value_or(""));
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
  // Must come before the general QLabel case, which would make a text field and drop the picture.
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
  const UiForm form = KT_TRY(UiForm::readFromFile(layoutPath));
  LoadedView loaded{std::make_shared<NSView>(), {}};
  const LayoutTexts texts(layoutPath);
  for (UiWidget widget : form.widgets()) {
    widget.text = texts.textOf(widget);
    widget.accessibleName = texts.translated(widget, ".accessibleName", widget.accessibleName);
    widget.accessibleDescription =
        texts.translated(widget, ".accessibleDescription", widget.accessibleDescription);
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
      loaded.problems.push_back(form.messageAt(
          widget.line, "outlet \"" + widget.objectName + "\" cannot take a " + widget.className));
    }
    if (widget.action) {
      if (owner->respondsToSelector(*widget.action)) {
        control->setTarget(owner);
        control->setAction(*widget.action);
      } else {
        loaded.problems.push_back(form.messageAt(widget.line, "unknown action \"" + *widget.action + "\""));
      }
    }
    loaded.view->addSubview(std::move(control));
  }
  return loaded;
}
