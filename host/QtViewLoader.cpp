#include "QtViewLoader.h"

#include <map>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUiLoader>
#include <QWidget>

#include "AppKit/NSView.h"
#include "ControlBinding.h"
#include "PreferencePanes/UiForm.h"
#include "PreferencePanes/UiViewLoader.h"

namespace {

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

// QUiLoader loads every Designer plugin found under Qt's library paths in its constructor, before
// clearPluginPaths() could stop it (on Debian one of them brings in Qt Quick: some 10 ms and 6 MiB
// at each start). So the loader is made while the library paths are empty.
std::unique_ptr<QUiLoader> makeLoaderWithoutPlugins() {
  const QStringList libraryPaths = QCoreApplication::libraryPaths();
  QCoreApplication::setLibraryPaths({});
  auto loader = std::make_unique<QUiLoader>();
  QCoreApplication::setLibraryPaths(libraryPaths);
  loader->clearPluginPaths();
  return loader;
}

// "<layout>: line <n>: <what>" for the widget of that name, as the platform's loader words its
// problems.
std::string problemAt(const std::string& layoutPath, const std::string& name, const std::string& what) {
  auto form = UiForm::readFromFile(layoutPath);
  if (form) {
    for (const UiWidget& widget : form->widgets()) {
      if (widget.objectName == name) {
        return form->messageAt(widget.line, what);
      }
    }
  }
  return layoutPath + ": " + what;
}

}  // namespace

QtViewLoader::QtViewLoader() = default;
QtViewLoader::~QtViewLoader() = default;

kt::Result<LoadedView> QtViewLoader::loadView(const std::string& layoutPath,
                                              const std::shared_ptr<NSObject>& owner) {
  widget_.reset();
  // The models first: they give the file's own errors, with their lines.
  auto loaded = UiViewLoader().loadView(layoutPath, owner);
  if (!loaded) {
    return loaded;
  }

  QFile file(qt(layoutPath));
  if (!file.open(QIODevice::ReadOnly)) {
    return kt::failure(layoutPath + ": cannot open the view layout: " + file.errorString().toStdString());
  }
  auto uiLoader = makeLoaderWithoutPlugins();
  // Designer writes pictures relative to the form's folder.
  uiLoader->setWorkingDirectory(QFileInfo(file).absoluteDir());
  // The pane's texts come translated from its own strings tables (through the models and their
  // bindings); the host's catalog is for the host's texts only.
  uiLoader->setTranslationEnabled(false);
  std::unique_ptr<QWidget> top(uiLoader->load(&file));
  if (!top) {
    return kt::failure(layoutPath +
                       ": the view's widgets cannot be built: " + uiLoader->errorString().toStdString());
  }

  // Models and widgets pair up by object name, in layout order (a name used twice gives two of
  // each).
  std::map<std::string, int> seen;
  for (const std::shared_ptr<NSControl>& control : loaded->view->subviews()) {
    const std::string& name = control->identifier();
    const auto widgets = top->findChildren<QWidget*>(qt(name));
    int index = seen[name]++;
    if (index >= static_cast<int>(widgets.size())) {
      loaded->problems.push_back(problemAt(layoutPath, name, "no widget was built for \"" + name + "\""));
      continue;
    }
    auto binding = ControlBinding::bind(*widgets[index], control);
    if (!binding) {
      loaded->problems.push_back(problemAt(layoutPath, name, binding.error().message));
    }
  }
  widget_ = std::move(top);
  return loaded;
}

std::unique_ptr<QWidget> QtViewLoader::takeWidget() {
  return std::move(widget_);
}
