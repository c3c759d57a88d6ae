#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

// The root of the platform's object model, as far as target/action and view layouts need it:
// operations named at run time by selector, and outlets named by the view layout.
//
// Selectors keep the platform's keyword form: "setMenuVisible:" takes one argument, the sender;
// "openEditor" takes none. Objects that a control targets or a sheet calls back are owned by
// std::shared_ptr, so they can hand out weak references to themselves.
//
// Main thread only.
class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject();

  // Whether performSelector() would call an operation for selector.
  virtual bool respondsToSelector(std::string_view selector) const;
  // Calls the operation named by selector; sender is its argument when it takes one. A selector
  // the receiver does not respond to does nothing, as a message to nobody would.
  virtual void performSelector(std::string_view selector, NSObject* sender);

  enum class OutletConnection {
    Connected,
    NoSuchOutlet,  // the receiver has no outlet of that name: a plain control of the layout
    WrongKind,     // the outlet takes another kind of control; nothing was assigned
  };
  // A view loader connects each control of a layout to the outlet of the same name.
  virtual OutletConnection connectOutlet(std::string_view name, const std::shared_ptr<NSObject>& object);
};

namespace kt {

// Sending to null does nothing and asking null gives the empty value, as messages to nil do on
// the platform; an unconnected outlet is simply skipped:
//   kt::send(uninstalledText, &NSTextField::setHidden, true);
//   NSControlStateValue state = kt::ask(menuVisibleChk, &NSButton::state);  // off when missing
template <class T, class Method, class... Args>
void send(const std::shared_ptr<T>& receiver, Method method, Args&&... args) {
  if (receiver) {
    std::invoke(method, *receiver, std::forward<Args>(args)...);
  }
}

template <class T, class Method>
auto ask(const std::shared_ptr<T>& receiver, Method method) {
  using Value = std::decay_t<std::invoke_result_t<Method, const T&>>;
  return receiver ? Value(std::invoke(method, *receiver)) : Value{};
}

}  // namespace kt
