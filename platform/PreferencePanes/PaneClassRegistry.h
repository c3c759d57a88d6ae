#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class NSBundle;
class NSPreferencePane;

// The classes a host can make a pane's controller from, by the name the bundle's
// NSPrincipalClass gives. A pane's library registers its class when it is loaded, with a static
// PaneClassRegistrar.
//
// Class names are process-wide, as on the platform: the first registration of a name stays the
// process's class. A library that registers a name already taken (a second copy of the same
// pane) still makes its own controllers: the loader asks first for the classes the library it
// has just loaded registered (classesRegisteredDuring).
//
// Process-wide, made on first use and never destroyed (the factories point into libraries that
// are never unloaded). Main thread only, libraries loaded from it included.
class PaneClassRegistry {
 public:
  using Factory = std::function<std::shared_ptr<NSPreferencePane>(std::shared_ptr<NSBundle> bundle)>;
  using Classes = std::map<std::string, Factory, std::less<>>;

  static PaneClassRegistry& shared();

  void registerClass(std::string name, Factory factory);
  // The class registered under name, or null.
  const Factory* classNamed(std::string_view name) const;

  // Runs load (which loads a library) and gives the classes registered while it ran.
  Classes classesRegisteredDuring(const std::function<void()>& load);

 private:
  PaneClassRegistry() = default;
  Classes classes_;
  Classes* recording_ = nullptr;
};

// Registers a pane controller class when its library is loaded:
//   const PaneClassRegistrar<com_example_Pane> registrar("com_example_Pane");
// T is made with std::make_shared<T>(bundle).
template <class T>
class PaneClassRegistrar {
 public:
  explicit PaneClassRegistrar(const char* name) {
    PaneClassRegistry::shared().registerClass(
        name, [](std::shared_ptr<NSBundle> bundle) { return std::make_shared<T>(std::move(bundle)); });
  }
};
