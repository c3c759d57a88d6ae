#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "AppKit/NSObject.h"

// A class's outlets by name, behind NSObject::connectOutlet: each entry names a typed member
// that a view loader fills with the layout's control of the same name.
//
//   static const OutletTable<Pane> outlets{
//       {"menuVisibleChk", &Pane::menuVisibleChk},  // std::shared_ptr<NSButton> Pane::menuVisibleChk
//   };
//   OutletConnection Pane::connectOutlet(std::string_view n, const std::shared_ptr<NSObject>& o) {
//     return outlets.connect(*this, n, o);
//   }
//
// A control of another kind than the member's is refused (WrongKind) and the member keeps what
// it held.
template <class T>
class OutletTable {
 public:
  class Entry {
   public:
    template <class Control>
    Entry(std::string_view name, std::shared_ptr<Control> T::*member)
        : name_(name), connect_([member](T& owner, const std::shared_ptr<NSObject>& object) {
            auto control = std::dynamic_pointer_cast<Control>(object);
            if (!control) {
              return NSObject::OutletConnection::WrongKind;
            }
            owner.*member = std::move(control);
            return NSObject::OutletConnection::Connected;
          }) {}

   private:
    friend class OutletTable;
    std::string_view name_;
    std::function<NSObject::OutletConnection(T&, const std::shared_ptr<NSObject>&)> connect_;
  };

  OutletTable(std::initializer_list<Entry> entries) : entries_(entries) {}

  NSObject::OutletConnection connect(T& owner, std::string_view name,
                                     const std::shared_ptr<NSObject>& object) const {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) { return e.name_ == name; });
    return it == entries_.end() ? NSObject::OutletConnection::NoSuchOutlet : it->connect_(owner, object);
  }

 private:
  std::vector<Entry> entries_;
};
