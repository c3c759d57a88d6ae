#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "AppKit/NSObject.h"

// A class's operations by selector, behind NSObject::respondsToSelector and performSelector:
//
//   static const SelectorTable<Pane> selectors{
//       {"setMenuVisible:", &Pane::setMenuVisible},  // takes the sender
//       {"openEditor", &Pane::openEditor},           // takes nothing
//   };
//   void Pane::performSelector(std::string_view s, NSObject* sender) { selectors.perform(*this, s, sender); }
//
// A keyword selector (ending in ':') names an operation of one object argument, any other an
// operation of none; the constructor takes each kind from the member's own signature.
template <class T>
class SelectorTable {
 public:
  class Entry {
   public:
    Entry(std::string_view selector, void (T::*method)(NSObject*))
        : selector_(selector),
          call_([method](T& receiver, NSObject* sender) { (receiver.*method)(sender); }) {}
    Entry(std::string_view selector, void (T::*method)())
        : selector_(selector), call_([method](T& receiver, NSObject*) { (receiver.*method)(); }) {}

   private:
    friend class SelectorTable;
    std::string_view selector_;
    std::function<void(T&, NSObject*)> call_;
  };

  SelectorTable(std::initializer_list<Entry> entries) : entries_(entries) {}

  bool contains(std::string_view selector) const { return find(selector) != nullptr; }

  // Answers whether the receiver had an operation for selector.
  bool perform(T& receiver, std::string_view selector, NSObject* sender) const {
    const Entry* entry = find(selector);
    if (entry) {
      entry->call_(receiver, sender);
    }
    return entry != nullptr;
  }

 private:
  const Entry* find(std::string_view selector) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [selector](const Entry& e) { return e.selector_ == selector; });
    return it == entries_.end() ? nullptr : &*it;
  }

  std::vector<Entry> entries_;
};
