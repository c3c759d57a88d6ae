// The baseline of the host's cold start: a bare Qt program that does with Qt what prefpane-host
// does to show a pane, and nothing more. It loads a Designer form with QUiLoader, shows it in a
// window and, once the event loop has turned twice (as the host's --screenshot waits), renders
// the window to a PNG file and leaves.
//
// usage: bare_qt_ui [--designer-plugins] --screenshot FILE.png FORM.ui
//
// Like the host, it makes its QUiLoader while Qt's library paths are empty, so that no Designer
// plugin is loaded; --designer-plugins makes it the way QUiLoader comes, loading every plugin on
// the machine, to show what that costs.
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTimer>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QWidget>

namespace {

std::unique_ptr<QUiLoader> makeLoader(bool designerPlugins) {
  if (designerPlugins) {
    return std::make_unique<QUiLoader>();
  }
  const QStringList libraryPaths = QCoreApplication::libraryPaths();
  QCoreApplication::setLibraryPaths({});
  auto loader = std::make_unique<QUiLoader>();
  QCoreApplication::setLibraryPaths(libraryPaths);
  loader->clearPluginPaths();
  return loader;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList arguments = QCoreApplication::arguments().mid(1);
  const bool designerPlugins = arguments.removeAll(QStringLiteral("--designer-plugins")) > 0;
  if (arguments.size() != 3 || arguments[0] != QStringLiteral("--screenshot")) {
    std::fputs("usage: bare_qt_ui [--designer-plugins] --screenshot FILE.png FORM.ui\n", stderr);
    return 2;
  }
  const QString screenshot = arguments[1];

  QFile form(arguments[2]);
  if (!form.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "bare_qt_ui: cannot open %s\n", qPrintable(form.fileName()));
    return 1;
  }
  auto loader = makeLoader(designerPlugins);
  // Designer writes pictures relative to the form's folder.
  loader->setWorkingDirectory(QFileInfo(form).absoluteDir());
  std::unique_ptr<QWidget> content(loader->load(&form));
  if (!content) {
    std::fprintf(stderr, "bare_qt_ui: %s\n", qPrintable(loader->errorString()));
    return 1;
  }

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  const QSize size = content->size().expandedTo(content->sizeHint());
  layout->addWidget(content.release());
  window.resize(size.expandedTo(window.minimumSizeHint()));
  window.show();

  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, [&] {
      QImageWriter writer(screenshot, "png");
      const bool saved = writer.write(window.grab().toImage());
      if (!saved) {
        std::fprintf(stderr, "bare_qt_ui: cannot save %s: %s\n", qPrintable(screenshot),
                     qPrintable(writer.errorString()));
      }
      QCoreApplication::exit(saved ? 0 : 1);
    });
  });
  return QApplication::exec();
}
