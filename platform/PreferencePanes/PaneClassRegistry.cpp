/*
 * Keeps a process-wide table of pane factories by class name and, while a library loads, a second
 * record of what that load registers.
 */
#include "PaneClassRegistry.h"

PaneClassRegistry& PaneClassRegistry::shared() {
  static PaneClassRegistry* registry = new PaneClassRegistry();
  return *registry;
}

void PaneClassRegistry::registerClass(std::string name, Factory factory) {
  if (recording_) {
    (*recording_)[name] = factory;
  }
  classes_.emplace(std::move(name), std::move(factory));
}

const PaneClassRegistry::Factory* PaneClassRegistry::classNamed(std::string_view name) const {
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : &it->second;
}

PaneClassRegistry::Classes PaneClassRegistry::classesRegisteredDuring(const std::function<void()>& load) {
  Classes registered;
  Classes* outer = recording_;
  // A nested load records into its own map, and the enclosing record resumes afterwards.
  recording_ = &registered;
  load();
  recording_ = outer;
  return registered;
}
