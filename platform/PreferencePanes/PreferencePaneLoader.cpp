#include "PreferencePaneLoader.h"

#include <dlfcn.h>

#include "Foundation/NSBundle.h"
#include "PreferencePanes/NSPreferencePane.h"
#include "PreferencePanes/PaneClassRegistry.h"
#include "PreferencePanes/ViewLoader.h"

namespace {

std::string infoPlistOf(const NSBundle& bundle) {
  return bundle.bundlePath() + "/Contents/Info.plist";
}

// Loads the library and gives the classes it registered. The handle is dropped on purpose: a
// pane's code is never unloaded, since its store and watcher live until the process ends.
kt::Result<PaneClassRegistry::Classes> loadLibrary(const std::string& path) {
  void* handle = nullptr;
  // Static registrars run inside dlopen, so the record has to surround this call. RTLD_NOW makes
  // an unresolved function fail here rather than at a later call into the pane.
  auto registered = PaneClassRegistry::shared().classesRegisteredDuring(
      [&] { handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); });
  if (!handle) {
    const char* reason = ::dlerror();
    return kt::failure(path + ": the pane's library does not load: " + (reason ? reason : "unknown error"));
  }
  return registered;
}

}  // namespace

kt::Result<LoadedPane> PreferencePaneLoader::loadPane(const std::string& bundlePath, ViewLoader& viewLoader) {
  std::shared_ptr<NSBundle> bundle = KT_TRY(NSBundle::bundleWithPath(bundlePath));
  const NSBundle& info = *bundle;

  const auto& executable = info.executablePath();
  if (!executable) {
    return kt::failure(infoPlistOf(info) + ": no CFBundleExecutable names the pane's library");
  }
  const PaneClassRegistry::Classes ownClasses = KT_TRY(loadLibrary(*executable));

  auto className = info.stringForInfoDictionaryKey("NSPrincipalClass");
  if (!className) {
    return kt::failure(infoPlistOf(info) + ": no NSPrincipalClass names the pane's controller");
  }
  auto own = ownClasses.find(*className);
  const PaneClassRegistry::Factory* factory =
      own != ownClasses.end() ? &own->second : PaneClassRegistry::shared().classNamed(*className);
  if (!factory) {
    return kt::failure(infoPlistOf(info) + ": NSPrincipalClass \"" + *className + "\" is no class that " +
                       *executable + " registers");
  }
  std::shared_ptr<NSPreferencePane> controller = (*factory)(bundle);
  if (!controller) {
    return kt::failure(*executable + ": class \"" + *className + "\" made no controller");
  }

  auto nib = info.stringForInfoDictionaryKey("NSMainNibFile");
  if (!nib) {
    return kt::failure(infoPlistOf(info) + ": no NSMainNibFile names the view layout");
  }
  const LoadedView loaded = KT_TRY(viewLoader.loadView(info.resourcePath() + "/" + *nib + ".ui", controller));
  if (!loaded.problems.empty()) {
    std::string message;
    for (const std::string& problem : loaded.problems) {
      message += (message.empty() ? "" : "\n") + problem;
    }
    return kt::failure(message);
  }

  controller->setMainView(loaded.view);
  controller->mainViewDidLoad();
  return LoadedPane{bundle, controller, loaded.view, nullptr};
}
