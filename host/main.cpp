// prefpane-host: loads a .prefPane bundle through the platform's loader, shows its view in a Qt
// window and drives the main run loop from Qt's event loop. See --help.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <QApplication>
#include <QLatin1String>

#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
#include "Automation.h"
#include "Foundation/NSBundle.h"
#include "Foundation/RunLoop.h"
#include "HostOptions.h"
#include "PaneErrorView.h"
#include "PaneWindow.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "QtSheetPresenter.h"
#include "QtViewLoader.h"
#include "RunLoopNotifier.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The bundle's name: CFBundleName, else its folder's name without the extension.
std::string titleOf(const std::string& bundlePath, const NSBundle* bundle) {
  if (bundle) {
    if (auto name = bundle->stringForInfoDictionaryKey("CFBundleName"); name && !name->empty()) {
      return *name;
    }
  }
  std::filesystem::path folder(bundlePath);
  if (!folder.has_filename()) {
    folder = folder.parent_path();
  }
  return folder.extension() == ".prefPane" ? folder.stem().string() : folder.filename().string();
}

// Qt's offscreen platform warns each time a window's size limits change, which a laid-out window's
// do as it is shown; on that platform they mean nothing, and they would bury what the host says.
QtMessageHandler qtDefaultHandler = nullptr;
void dropOffscreenSizeHintWarnings(QtMsgType type, const QMessageLogContext& context,
                                   const QString& message) {
  if (type == QtWarningMsg && message == QLatin1String("This plugin does not support propagateSizeHints()")) {
    return;
  }
  qtDefaultHandler(type, context, message);
}

// The loader lists a layout's problems one a line; standard error gets them on one.
std::string oneLine(std::string message) {
  for (auto at = message.find('\n'); at != std::string::npos; at = message.find('\n', at)) {
    message.replace(at, 1, "; ");
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  // Before Qt starts a thread, so that every thread it starts leaves SIGINT and SIGTERM to the
  // run loop, which quits the application on the main thread.
  kt::RunLoop::main().handleTerminationSignals([](int) { QCoreApplication::quit(); });

  auto parsed = HostOptions::parse(argc, argv);
  if (auto* help = std::get_if<HostOptions::Help>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* error = std::get_if<HostOptions::UsageError>(&parsed)) {
    std::fprintf(stderr, "prefpane-host: %s\n", error->message.c_str());
    return 2;
  }
  const HostOptions options = std::get<HostOptions>(std::move(parsed));

  if (options.offscreen) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // The platform may also have been chosen in the environment.
  const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";
  if (offscreen) {
    qtDefaultHandler = qInstallMessageHandler(dropOffscreenSizeHintWarnings);
  } else if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "prefpane-host: no display to show the pane on (DISPLAY and WAYLAND_DISPLAY are not set); "
                 "--offscreen renders it without one\n");
    return 1;
  }
  // Someone is there to read a window: a reason shown in it beats a line in a terminal nobody
  // watches.
  const bool interactive = !offscreen && !options.automated() &&
                           (::isatty(STDIN_FILENO) || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"));

  QApplication app(argc, argv);
  QApplication::setApplicationName("prefpane-host");
  RunLoopNotifier runLoop;

  PaneWindow window;
  QtViewLoader viewLoader;
  auto pane = PreferencePaneLoader::loadPane(options.bundlePath, viewLoader);
  if (!pane) {
    std::fprintf(stderr, "prefpane-host: %s\n", oneLine(pane.error().message).c_str());
    if (!interactive) {
      return 1;
    }
    auto bundle = NSBundle::bundleWithPath(options.bundlePath);
    window.setWindowTitle(
        QString::fromStdString(titleOf(options.bundlePath, bundle ? bundle->get() : nullptr)));
    window.setContent(std::make_unique<PaneErrorView>(pane.error().message));
    window.show();
    QApplication::exec();
    return 1;
  }

  const std::string title = titleOf(options.bundlePath, pane->bundle.get());
  auto presenter = std::make_shared<QtSheetPresenter>(window);
  pane->window = std::make_shared<NSWindow>();
  pane->window->setTitle(title);
  pane->window->setContentView(pane->view);
  pane->window->setSheetPresenter(presenter);
  window.setWindowTitle(QString::fromStdString(title));
  window.setContent(viewLoader.takeWidget());

  Automation automation(options, *pane->window, window, *presenter);
  if (auto problem = automation.problem()) {
    std::fprintf(stderr, "prefpane-host: %s\n", problem->c_str());
    return 2;
  }
  window.show();
  automation.start();
  return QApplication::exec();
}
