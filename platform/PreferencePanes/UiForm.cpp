#include "UiForm.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <pugixml.hpp>

#include "Foundation/NSString.h"
#include "Foundation/RegularFile.h"

namespace {

// pugixml reports byte offsets; people read lines.
int lineAt(const std::string& text, std::ptrdiff_t offset) {
  auto end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
  return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

std::optional<bool> boolProperty(const pugi::xml_node& value) {
  if (std::string_view(value.name()) != "bool") {
    return std::nullopt;
  }
  return std::string_view(value.child_value()) == "true";
}

class FormReader {
 public:
  FormReader(const std::string& path, const std::string& text) : folder_(folderOfPath(path)), text_(text) {}

  // Every widget inside node, in document order, through layouts and their items. False when
  // the form nests deeper than any real layout does; the walk recurses, so it stops there
  // rather than run out of stack.
  bool collect(const pugi::xml_node& node, std::vector<UiWidget>& widgets, int depth = 0) const {
    if (depth > kMaxNesting) {
      return false;
    }
    for (pugi::xml_node child : node.children()) {
      std::string_view name = child.name();
      if (name == "widget") {
        widgets.push_back(read(child));
        if (!collect(child, widgets, depth + 1)) {
          return false;
        }
      } else if (name == "layout" || name == "item") {
        if (!collect(child, widgets, depth + 1)) {
          return false;
        }
      }
    }
    return true;
  }

  static constexpr int kMaxNesting = 256;

 private:
  UiWidget read(const pugi::xml_node& node) const {
    UiWidget widget;
    widget.className = node.attribute("class").value();
    widget.objectName = node.attribute("name").value();
    widget.line = lineAt(text_, node.offset_debug());
    for (pugi::xml_node property : node.children("property")) {
      std::string_view name = property.attribute("name").value();
      pugi::xml_node value = property.first_child();
      if (name == "text" && std::string_view(value.name()) == "string") {
        widget.text = value.child_value();
      } else if (name == "accessibleName" && std::string_view(value.name()) == "string") {
        widget.accessibleName = value.child_value();
      } else if (name == "accessibleDescription" && std::string_view(value.name()) == "string") {
        widget.accessibleDescription = value.child_value();
      } else if (name == "checked") {
        widget.checked = boolProperty(value);
      } else if (name == "enabled") {
        widget.enabled = boolProperty(value);
      } else if (name == "visible") {
        widget.visible = boolProperty(value);
      } else if (name == "pixmap" && std::string_view(value.name()) == "pixmap") {
        std::string file = value.child_value();
        if (file.empty() || file[0] == '/') {
          widget.pixmap = file;
        } else {
          // The folder of a form at the root is "/" itself.
          widget.pixmap = folder_ + (folder_.ends_with('/') ? "" : "/") + file;
        }
      } else if (name == "action" && std::string_view(value.name()) == "string") {
        widget.action = value.child_value();
      }
    }
    return widget;
  }

  std::string folder_;
  const std::string& text_;
};

}  // namespace

kt::Result<UiForm> UiForm::readFromFile(const std::string& path) {
  // A FIFO named as the layout would hold the host's main thread, a device (/dev/zero) fill its
  // memory: only a regular file of a sane size is read.
  auto file = kt::readRegularFile(path, kMaxFileSize);
  if (!file) {
    // A failed system call says only what failed; the other refusals already say what is wrong.
    if (int code = file.error().code; code != 0) {
      return kt::failure(path + ": cannot open the view layout: " + std::strerror(code), code);
    }
    return tl::unexpected(file.error());
  }
  const std::string& text = file->bytes;

  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) {
    return kt::failure(path + ": line " + std::to_string(lineAt(text, parsed.offset)) + ": " +
                       parsed.description());
  }
  pugi::xml_node ui = document.child("ui");
  pugi::xml_node top = ui.child("widget");
  if (!ui || !top) {
    return kt::failure(path + ": not a Qt Designer form (expected <ui> holding a top-level <widget>)");
  }
  std::vector<UiWidget> widgets;
  if (!FormReader(path, text).collect(top, widgets)) {
    return kt::failure(path + ": the layout nests more than 256 levels deep");
  }
  return UiForm(path, std::move(widgets));
}

std::string UiForm::messageAt(int line, const std::string& what) const {
  return path_ + ": line " + std::to_string(line) + ": " + what;
}
