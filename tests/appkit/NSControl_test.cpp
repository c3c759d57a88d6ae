/*
 * Drives real controls and checks what reaches a recording target and registered observers. Most
 * tests wire a button to the target, click it or set a property, then compare the target's
 * recorded calls and the button's state. A click changes the state where the type has one to
 * change, tells the observers, and then sends the action, which the target looks up in its
 * selector table. Controls hold their target weakly, so each test keeps it alive in a local. The
 * last test turns to views: lookup by identifier and the link to a window.
 */
#include "AppKit/NSControl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppKit/NSButton.h"
#include "AppKit/NSImageView.h"
#include "AppKit/NSTextField.h"
#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
#include "AppKit/SelectorTable.h"

namespace {

// A target that records what each action call saw: the selector, the sender and the sender's
// state at that moment.
class RecordingTarget : public NSObject {
 public:
  struct Call {
    std::string selector;
    NSObject* sender;
    // Off is also stored when the sender is no button or the action takes no argument, so Off
    // alone says nothing about a button.
    NSControlStateValue senderState;
  };
  std::vector<Call> calls;

  // Answers from the same table that performs the call, so the two cannot disagree about which
  // selectors exist.
  bool respondsToSelector(std::string_view selector) const override { return table().contains(selector); }
  void performSelector(std::string_view selector, NSObject* sender) override {
    // The handlers are not told the selector, so it is saved before the dispatch; saved
    // afterwards, each record would carry the name of the call before it.
    lastSelector_ = std::string(selector);
    table().perform(*this, selector, sender);
  }

 private:
  void withSender(NSObject* sender) {
    auto* button = dynamic_cast<NSButton*>(sender);
    calls.push_back({lastSelector_, sender, button ? button->state() : NSControlStateValueOff});
  }
  void withoutArgument() { calls.push_back({lastSelector_, nullptr, NSControlStateValueOff}); }
  static const SelectorTable<RecordingTarget>& table() {
    // Built on first use, shared by all instances and never destroyed. It can be shared because it
    // holds member pointers, which perform applies to the instance it is given.
    static const auto& t = *new SelectorTable<RecordingTarget>{
        {"clicked:", &RecordingTarget::withSender},
        {"refresh", &RecordingTarget::withoutArgument},
    };
    return t;
  }
  std::string lastSelector_;
};

// The returned button does not keep the target alive: a caller that passes a temporary gets a
// button whose target is already gone.
std::shared_ptr<NSButton> wiredButton(NSButtonType type, const std::shared_ptr<RecordingTarget>& target) {
  auto button = std::make_shared<NSButton>(type);
  button->setTarget(target);
  button->setAction("clicked:");
  return button;
}

TEST(NSControl, ClickOnHiddenOrDisabledControlDoesNothing) {
  struct Case {
    const char* name;
    NSButtonType type;
    bool hidden;
    bool enabled;
  };
  // Each row breaks one condition and leaves the other good, so hiding and disabling are each
  // shown to stop a click by themselves.
  const Case cases[] = {
      {"hidden push button", NSButtonType::MomentaryPushIn, true, true},
      {"disabled push button", NSButtonType::MomentaryPushIn, false, false},
      {"hidden check box", NSButtonType::Switch, true, true},
      {"disabled check box", NSButtonType::Switch, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<RecordingTarget>();
    auto button = wiredButton(c.type, target);
    button->setHidden(c.hidden);
    button->setEnabled(c.enabled);
    button->performClick();
    EXPECT_TRUE(target->calls.empty());
    EXPECT_EQ(button->state(), NSControlStateValueOff);
  }
}

TEST(NSControl, CheckBoxClickChangesStateBeforeTheActionSeesIt) {
  struct Case {
    NSControlStateValue before;
    NSControlStateValue after;
  };
  // A mixed box can only be set from code; a click makes it a plain on.
  const Case cases[] = {{NSControlStateValueOff, NSControlStateValueOn},
                        {NSControlStateValueOn, NSControlStateValueOff},
                        {NSControlStateValueMixed, NSControlStateValueOn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto target = std::make_shared<RecordingTarget>();
    auto box = wiredButton(NSButtonType::Switch, target);
    box->setState(c.before);
    box->performClick();
    // Has to be an ASSERT: the lines below index calls[0], which must not be read when the list is
    // empty.
    ASSERT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->calls[0].sender, box.get());
    // This value was copied inside the action. For a mixed box it must be On; an action sent ahead
    // of the toggle would have recorded Mixed, though the box still ends up On.
    EXPECT_EQ(target->calls[0].senderState, c.after);
    EXPECT_EQ(box->state(), c.after);
  }
}

TEST(NSControl, PushButtonClickSendsItselfAndKeepsItsState) {
  auto target = std::make_shared<RecordingTarget>();
  auto button = wiredButton(NSButtonType::MomentaryPushIn, target);
  button->performClick();
  button->performClick();
  ASSERT_EQ(target->calls.size(), 2u);
  EXPECT_EQ(target->calls[1].selector, "clicked:");
  EXPECT_EQ(target->calls[1].sender, button.get());
  EXPECT_EQ(button->state(), NSControlStateValueOff);
}

TEST(NSControl, ActionWithoutArgumentIsCalledToo) {
  auto target = std::make_shared<RecordingTarget>();
  auto button = std::make_shared<NSButton>();
  button->setTarget(target);
  // No colon, so no argument: the table leads to withoutArgument, which records a null sender.
  button->setAction("refresh");
  button->performClick();
  ASSERT_EQ(target->calls.size(), 1u);
  EXPECT_EQ(target->calls[0].selector, "refresh");
}

TEST(NSControl, UnknownSelectorOrNoActionSendsNothing) {
  auto target = std::make_shared<RecordingTarget>();
  auto button = std::make_shared<NSButton>();
  button->setTarget(target);
  EXPECT_FALSE(button->sendAction());
  // The check above had a target but no action; this one has both, but the target's table lacks
  // the name.
  button->setAction("frobnicate:");
  EXPECT_FALSE(button->sendAction());
  button->performClick();
  EXPECT_TRUE(target->calls.empty());
}

// Catches a control that keeps its controller alive (a cycle through the view) or calls a
// target that is gone.
TEST(NSControl, TargetIsHeldWeakly) {
  auto target = std::make_shared<RecordingTarget>();
  auto box = wiredButton(NSButtonType::Switch, target);
  // The local is the one owner, so wiring the button added no share.
  EXPECT_EQ(target.use_count(), 1);
  EXPECT_EQ(box->target(), target);
  target.reset();
  EXPECT_EQ(box->target(), nullptr);
  box->performClick();  // no target left: the click still toggles, and nothing is called
  EXPECT_EQ(box->state(), NSControlStateValueOn);
  EXPECT_FALSE(box->sendAction());
}

TEST(NSControl, SettingFromCodeTellsObserversAndNeverSendsTheAction) {
  auto target = std::make_shared<RecordingTarget>();
  auto box = wiredButton(NSButtonType::Switch, target);
  auto field = std::make_shared<NSTextField>();
  auto image = std::make_shared<NSImageView>();
  field->setTarget(target);
  field->setAction("clicked:");
  image->setTarget(target);
  image->setAction("clicked:");

  // Declared before the registrations, so it is destroyed after them; the observers write to it by
  // reference.
  std::vector<ControlProperty> seen;
  auto record = [&seen](NSControl&, ControlProperty p) { seen.push_back(p); };
  // The registration must be kept in a variable: dropping it ends the observation, and nothing
  // would be recorded.
  auto o1 = box->addObserver(record);
  auto o2 = field->addObserver(record);
  auto o3 = image->addObserver(record);

  box->setState(NSControlStateValueOn);
  box->setState(NSControlStateValueMixed);
  box->setTitle("Show menu");
  // Disabling comes before hiding, so the Hidden entry below also shows that a disabled control
  // still reports its changes.
  box->setEnabled(false);
  box->setHidden(true);
  field->setStringValue("2.4.1");
  image->setImagePath("/banner.png");
  // Clearing the path is a change like setting one, hence the second Image entry.
  image->setImagePath(std::nullopt);

  EXPECT_TRUE(target->calls.empty());
  // Eight setter calls give eight entries in call order, across all three controls, because they
  // share one list.
  EXPECT_EQ(seen, (std::vector<ControlProperty>{ControlProperty::State, ControlProperty::State,
                                                ControlProperty::Title, ControlProperty::Enabled,
                                                ControlProperty::Hidden, ControlProperty::StringValue,
                                                ControlProperty::Image, ControlProperty::Image}));

  // The value it already has changes nothing, so nobody is told.
  seen.clear();
  box->setState(NSControlStateValueMixed);
  field->setStringValue("2.4.1");
  box->setHidden(true);
  EXPECT_TRUE(seen.empty());
}

TEST(NSControl, ClickTellsObserversOfTheNewStateBeforeTheAction) {
  auto target = std::make_shared<RecordingTarget>();
  auto box = wiredButton(NSButtonType::Switch, target);
  std::vector<std::size_t> callsSeenByObserver;
  auto o = box->addObserver(
      [&](NSControl&, ControlProperty) { callsSeenByObserver.push_back(target->calls.size()); });
  box->performClick();
  // One entry of 0 means one notification, with no action received yet. Had the action gone first,
  // the entry would be 1.
  EXPECT_EQ(callsSeenByObserver, (std::vector<std::size_t>{0}));
  EXPECT_EQ(target->calls.size(), 1u);
}

TEST(NSControl, ObservationEndsWithItsOwnerEvenDuringANotification) {
  auto field = std::make_shared<NSTextField>();
  int first = 0, second = 0;
  // Declared ahead of the first observer, which captures it by reference, and filled only once the
  // second is registered.
  kt::Registration secondObservation;
  auto firstObservation = field->addObserver([&](NSControl&, ControlProperty) {
    ++first;
    secondObservation.reset();  // a receiver dropped by an earlier one is not called
  });
  secondObservation = field->addObserver([&](NSControl&, ControlProperty) { ++second; });
  field->setStringValue("a");
  EXPECT_EQ(first, 1);
  // Zero also relies on observers being told in the order they registered; the other way round,
  // the second would have counted before being dropped.
  EXPECT_EQ(second, 0);

  firstObservation.reset();
  // Needs a value other than "a", since setting the same one notifies nobody and would prove
  // nothing.
  field->setStringValue("b");
  EXPECT_EQ(first, 1);
}

// ASan catches a notification that goes on with a control its observer has just let go of, or
// an observation that reaches into a control that is gone.
TEST(NSControl, ObserverMayDropTheControlAndObservationMayOutliveIt) {
  auto field = std::make_shared<NSTextField>();
  std::weak_ptr<NSTextField> watch = field;
  int later = 0;
  // Releases the last outside owner while setStringValue is still running on that very field.
  auto dropper = field->addObserver([&field](NSControl&, ControlProperty) { field.reset(); });
  auto after = field->addObserver([&later](NSControl& c, ControlProperty) {
    // Runs after the drop, so the field must be kept alive until all observers are told; adds 1
    // only if the text is still readable as "x".
    later += static_cast<NSTextField&>(c).stringValue() == "x";
  });
  field->setStringValue("x");
  EXPECT_EQ(later, 1);
  // Whatever kept the field alive during the notification has let go by the time the setter
  // returns.
  EXPECT_TRUE(watch.expired());
  // Ends an observation whose control no longer exists; the other registration does the same at
  // the end of the scope.
  dropper.reset();
}

TEST(NSView, KnowsItsControlsByIdentifierAndItsWindowWhileShown) {
  auto view = std::make_shared<NSView>();
  auto box = std::make_shared<NSButton>(NSButtonType::Switch);
  box->setIdentifier("menuVisibleChk");
  view->addSubview(box);
  EXPECT_EQ(view->viewWithIdentifier("menuVisibleChk"), box);
  EXPECT_EQ(view->viewWithIdentifier<NSButton>("menuVisibleChk"), box);
  // The identifier matches but the type does not, which gives null just as an unknown identifier
  // does.
  EXPECT_EQ(view->viewWithIdentifier<NSTextField>("menuVisibleChk"), nullptr);
  EXPECT_EQ(view->viewWithIdentifier("titleText"), nullptr);

  EXPECT_EQ(view->window(), nullptr);
  auto window = std::make_shared<NSWindow>();
  window->setContentView(view);
  EXPECT_EQ(view->window(), window);

  auto other = std::make_shared<NSView>();
  // Replacing the content view must clear the old view's link to the window, although the test
  // still holds that view.
  window->setContentView(other);
  EXPECT_EQ(view->window(), nullptr);
  EXPECT_EQ(other->window(), window);
  // Destroys the window, as the view's link is no owner; the view outlives it and must then report
  // null.
  window.reset();
  EXPECT_EQ(other->window(), nullptr);
}

}  // namespace
