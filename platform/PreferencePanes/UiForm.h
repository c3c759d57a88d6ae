#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Result.h"

// One widget of a Qt Designer form, as far as control models need it.
struct UiWidget {
  std::string className;   // "QLabel", "QPushButton", ...
  std::string objectName;  // the outlet's name
  int line = 0;            // where the <widget> element starts, for messages

  std::optional<std::string> text;
  std::optional<bool> checked;
  std::optional<bool> enabled;
  std::optional<bool> visible;
  // The picture of a label, as an absolute path (Designer writes it relative to the form's folder).
  std::optional<std::string> pixmap;
  // The dynamic property `action`: the selector of the owner's operation that a click calls.
  std::optional<std::string> action;
  // What assistive technologies say of it (Designer's accessibleName and accessibleDescription).
  std::optional<std::string> accessibleName;
  std::optional<std::string> accessibleDescription;
};

// A Qt Designer form (.ui) read without Qt: the widgets below the top-level one, in document
// order, with the properties control models take. Layouts, spacers and properties of no use to a
// model are passed over; a Qt view loader builds the real widgets from the same file.
class UiForm {
 public:
  // No layout comes near this; a larger file is refused rather than read.
  static constexpr std::size_t kMaxFileSize = 16u << 20;

  // Fails, with the file and the reason ("<path>: line 12: ..." where the XML breaks), when the
  // file cannot be read, is not a regular file, is larger than kMaxFileSize or is no Designer form.
  static kt::Result<UiForm> readFromFile(const std::string& path);

  const std::string& path() const { return path_; }
  const std::vector<UiWidget>& widgets() const { return widgets_; }

  // "<path>: line <n>: <what>", the form of every message about a widget.
  std::string messageAt(int line, const std::string& what) const;

 private:
  UiForm(std::string path, std::vector<UiWidget> widgets)
      : path_(std::move(path)), widgets_(std::move(widgets)) {}
  std::string path_;
  std::vector<UiWidget> widgets_;
};
