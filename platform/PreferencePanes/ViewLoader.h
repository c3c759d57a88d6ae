#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Foundation/Result.h"

class NSObject;
class NSView;

// What a view loader made of a layout.
struct LoadedView {
  // The controls of the layout, each known by its object name.
  std::shared_ptr<NSView> view;
  // What the layout asks for that could not be done, one message each, in the form
  // "<layout>: line <n>: <what>". The view is complete but for those parts.
  std::vector<std::string> problems;
};

// Builds a pane's view from its layout file and wires it to its owner (the pane's controller,
// never null):
//  - each control whose object name is an outlet of the owner is connected to it
//    (owner.connectOutlet(name, control));
//  - each control whose layout names an `action` gets the owner as target and that selector as
//    action, provided the owner responds to it;
//  - nothing else: the loader never calls the owner's operations (mainViewDidLoad is the
//    caller's to call).
// A file that cannot be read or parsed fails (the file and the reason); a layout that can be
// built but asks for something impossible (an action the owner lacks, a control of the wrong kind
// for its outlet) gives a view with its problems listed.
//
// The platform's own loader (UiViewLoader) builds control models only; a front end's loader may
// build real widgets besides and bind them to the same models. Main thread only.
class ViewLoader {
 public:
  virtual ~ViewLoader();
  virtual kt::Result<LoadedView> loadView(const std::string& layoutPath,
                                          const std::shared_ptr<NSObject>& owner) = 0;
};
