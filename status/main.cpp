// morvanta-status: the tablet software's status menu. Shows its icon while the brand's
// HideStatusMenu is false or missing, following every change to the preferences. See --help.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include <QAction>
#include <QApplication>
#include <QTimer>

#include "Foundation/NSBundle.h"
#include "Foundation/RunLoop.h"
#include "InstallationWatch.h"
#include "QtProgram.h"
#include "RunLoopNotifier.h"
#include "SingleInstance.h"
#include "StatusMenu.h"
#include "StatusOptions.h"

namespace {

// How long a status menu that holds the name has to answer a second one.
constexpr std::chrono::seconds kPatience{10};

// The brand and the title from the pane's own information list, so the menu follows the same
// preferences file as the pane it opens; the configured ones when the pane cannot be read.
StatusMenu::Settings settingsFor(const StatusOptions& options) {
  StatusMenu::Settings settings{KT_DEFAULT_PRODUCT, KT_DEFAULT_PRODUCT_TITLE, options.hostProgram,
                                options.panePath, options.dump};
  auto bundle = NSBundle::bundleWithPath(options.panePath);
  if (!bundle) {
    std::fprintf(stderr, "morvanta-status: %s; following the preferences of %s\n",
                 bundle.error().message.c_str(), settings.brand.c_str());
    return settings;
  }
  if (auto product = (*bundle)->stringForInfoDictionaryKey("Product"); product && !product->empty()) {
    settings.brand = *product;
  }
  if (auto title = (*bundle)->stringForInfoDictionaryKey("ProductTitle"); title && !title->empty()) {
    settings.title = *title;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  // Before Qt or the store's watcher start a thread, so that every thread leaves SIGINT and
  // SIGTERM to the run loop, which quits on the main thread.
  kt::RunLoop::main().handleTerminationSignals([](int) { QCoreApplication::quit(); });

  auto parsed = StatusOptions::parse(argc, argv);
  if (auto status = GnuCommandLine::leaveIfStopped("morvanta-status", parsed)) {
    return *status;
  }
  const StatusOptions options = std::get<StatusOptions>(std::move(parsed));
  DisplayProbe display;
  if (auto problem = QtProgram::prepare(qgetenv("QT_QPA_PLATFORM") == "offscreen", kPatience, display)) {
    std::fprintf(stderr, "morvanta-status: no desktop to show the status menu on: %s\n", problem->c_str());
    return 1;
  }

  QApplication app(argc, argv);
  QtProgram program(app, "morvanta-status", "morvanta-status", display);
  // The menu is all there is: closing it, or the last window of anything, is no reason to leave.
  QApplication::setQuitOnLastWindowClosed(false);

  StatusMenu::Settings settings = settingsFor(options);
  // One status menu per brand, user and home folder: a second start (a login that runs the
  // autostart entry twice, or a start by hand) leaves the icon that is there alone.
  std::unique_ptr<SingleInstance> instance;
  auto claimed =
      SingleInstance::claim(SingleInstance::nameFor("morvanta-status:" + settings.brand), kPatience);
  if (!claimed) {
    std::fprintf(stderr, "morvanta-status: %s; showing a status menu of its own\n",
                 claimed.error().message.c_str());
  } else if (std::holds_alternative<SingleInstance::HandedOver>(*claimed)) {
    std::fprintf(stderr, "morvanta-status: the status menu of %s is running already\n",
                 settings.brand.c_str());
    return 0;
  } else {
    instance = std::get<std::unique_ptr<SingleInstance>>(std::move(*claimed));
  }

  // Before the menu says anything, so that nothing that happens to the package after that is missed.
  InstallationWatch installation(settings.panePath, argv, [] { QCoreApplication::quit(); });
  StatusMenu menu(std::move(settings));
  menu.bindStore();

  QTimer::singleShot(0, [&] {
    for (const std::string& choice : options.choices) {
      menu.entry(choice)->trigger();
      // What the choice set going runs before the next one.
      RunLoopNotifier::drain();
    }
  });
  if (options.exitAfter) {
    QTimer::singleShot(*options.exitAfter, [] { QCoreApplication::exit(0); });
  }
  const int status = QApplication::exec();
  // Binding may still be creating the missing preferences file, waiting for another writer. Qt's
  // loop has ended, so a second signal leaves at once.
  bool leaveNow = false;
  kt::RunLoop::main().handleTerminationSignals([&leaveNow](int) { leaveNow = true; });
  kt::RunLoop::main().runUntil([&] { return leaveNow || !kt::RunLoop::main().hasPendingWork(); },
                               std::chrono::seconds(15));
  if (kt::RunLoop::main().hasPendingWork()) {
    std::fprintf(stderr, "morvanta-status: leaving with the preferences file not yet created\n");
  }
  return status;
}
