// prefpane-host: loads a .prefPane bundle through the platform's loader, shows its view in a Qt
// window and drives the main run loop from Qt's event loop. See --help.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <QApplication>

#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
#include "Automation.h"
#include "Foundation/NSBundle.h"
#include "Foundation/RunLoop.h"
#include "HostOptions.h"
#include "PaneErrorView.h"
#include "PaneIcon.h"
#include "PaneWindow.h"
#include "PreferencePanes/PreferencePaneLoader.h"
#include "QtProgram.h"
#include "QtSheetPresenter.h"
#include "QtViewLoader.h"
#include "SingleInstance.h"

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

// How long a display, or a host that has the pane open, may take to answer before it counts as
// gone: both answer in milliseconds when they are there at all.
constexpr std::chrono::seconds kPatience{10};

// Work the pane leaves pending (a save waiting for the writers' lock) ends within its own limit,
// ten seconds; this is only the guard against work that never ends.
constexpr std::chrono::seconds kPendingWorkLimit{15};

// What makes a pane the same pane for another host: its bundle identifier, else where it is.
std::string identityOf(const std::string& bundlePath, const NSBundle* bundle) {
  if (bundle) {
    if (auto identifier = bundle->stringForInfoDictionaryKey("CFBundleIdentifier");
        identifier && !identifier->empty()) {
      return *identifier;
    }
  }
  std::error_code ignored;
  return std::filesystem::weakly_canonical(bundlePath, ignored).string();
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
  if (auto status = GnuCommandLine::leaveIfStopped("prefpane-host", parsed)) {
    return *status;
  }
  const HostOptions options = std::get<HostOptions>(std::move(parsed));

  if (options.offscreen) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // The platform may also have been chosen in the environment.
  const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";
  DisplayProbe display;
  if (auto problem = QtProgram::prepare(offscreen, kPatience, display)) {
    std::fprintf(stderr,
                 "prefpane-host: no display to show the pane on: %s; --offscreen renders it without one\n",
                 problem->c_str());
    return 1;
  }
  // Someone is there to read a window: a reason shown in it beats a line in a terminal nobody
  // watches.
  const bool interactive = !offscreen && !options.automated() &&
                           (::isatty(STDIN_FILENO) || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"));

  QApplication app(argc, argv);
  QtProgram program(app, "prefpane-host", KT_DESKTOP_ID, display);

  // A pane that is open already is raised rather than shown twice. Scripts neither hand over
  // nor take over: each of them runs the pane it was given, at once.
  std::unique_ptr<SingleInstance> instance;
  // Said when a window is shown: a run that ends before that has only its reason to give.
  std::string claimProblem;
  auto sayClaimProblem = [&claimProblem] {
    if (!claimProblem.empty()) {
      std::fprintf(stderr, "prefpane-host: %s; showing the pane in a window of its own\n",
                   claimProblem.c_str());
    }
  };
  if (!options.automated()) {
    auto bundle = NSBundle::bundleWithPath(options.bundlePath);
    auto claimed = SingleInstance::claim(
        SingleInstance::nameFor(identityOf(options.bundlePath, bundle ? bundle->get() : nullptr)), kPatience);
    if (!claimed) {
      claimProblem = claimed.error().message;
    } else if (std::holds_alternative<SingleInstance::HandedOver>(*claimed)) {
      return 0;
    } else {
      instance = std::get<std::unique_ptr<SingleInstance>>(std::move(*claimed));
    }
  }

  PaneWindow window;
  if (instance) {
    instance->onHandOver([&window] { window.bringToFront(); });
  }
  QtViewLoader viewLoader;
  auto pane = PreferencePaneLoader::loadPane(options.bundlePath, viewLoader);
  if (!pane) {
    std::fprintf(stderr, "prefpane-host: %s\n", oneLine(pane.error().message).c_str());
    if (!interactive) {
      return 1;
    }
    auto bundle = NSBundle::bundleWithPath(options.bundlePath);
    QApplication::setWindowIcon(PaneIcon::of(bundle ? bundle->get() : nullptr, nullptr));
    window.setWindowTitle(
        QString::fromStdString(titleOf(options.bundlePath, bundle ? bundle->get() : nullptr)));
    window.setContent(std::make_unique<PaneErrorView>(pane.error().message));
    sayClaimProblem();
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
  // Nothing shows an icon on the offscreen platform, and looking one up in the icon themes
  // takes a good part of a millisecond.
  if (!offscreen) {
    QApplication::setWindowIcon(PaneIcon::of(pane->bundle.get(), pane->view.get()));
  }

  Automation automation(options, *pane->window, window, *presenter);
  if (auto problem = automation.problem()) {
    std::fprintf(stderr, "prefpane-host: %s\n", problem->c_str());
    return 2;
  }
  sayClaimProblem();
  window.show();
  automation.start();
  const int status = QApplication::exec();
  // A save that still waits for another writer (the window closed, SIGTERM, a script done) is
  // finished before the host leaves, with the window already gone.
  window.hide();
  // Qt's loop has ended, so quit() would no longer end anything: a second signal leaves at once.
  bool leaveNow = false;
  kt::RunLoop::main().handleTerminationSignals([&leaveNow](int) { leaveNow = true; });
  kt::RunLoop::main().runUntil([&] { return leaveNow || !kt::RunLoop::main().hasPendingWork(); },
                               kPendingWorkLimit);
  if (kt::RunLoop::main().hasPendingWork()) {
    std::fprintf(stderr, "prefpane-host: leaving with work of the pane unfinished\n");
  }
  return status;
}
