/*
 * Checks whom a notification centre tells, in what order, and what happens when observers come, go
 * or destroy the centre during a post. Handlers append labels to a shared vector, so one
 * comparison covers both who was called and the order. An observation lasts only as long as the
 * kt::Registration returned for it, so the tests keep each one in a variable that lives past the
 * posts it should hear.
 */
#include "Foundation/NSNotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/NSMutableDictionary.h"

namespace {

// Each case uses a centre of its own, made before its observations so it outlives them.
class NSNotificationCenterTest : public testing::Test {
 protected:
  NSNotificationCenter center;
  std::vector<std::string> calls;

  // Captures the label by value, since the argument is gone by the time a post runs the handler.
  // The captured fixture outlives the registrations, which are locals of the test bodies.
  NSNotificationCenter::Handler record(std::string who) {
    return [this, who](const NSNotification&) { calls.push_back(who); };
  }
};

TEST_F(NSNotificationCenterTest, DeliversSynchronouslyWithTheSameObjects) {
  auto sender = std::make_shared<int>(1);
  auto info = NSMutableDictionary::dictionary();
  std::optional<NSNotification> received;
  auto observation = center.addObserverForName("KTPreferencesUpdated", nullptr,
                                               [&](const NSNotification& n) { received = n; });

  center.postNotificationName("KTPreferencesUpdated", sender, info);

  ASSERT_TRUE(received) << "every observer has run before postNotification returns";
  EXPECT_EQ(received->name, "KTPreferencesUpdated");
  // Compares addresses, not the integers behind them: another int holding 1 would not pass.
  EXPECT_EQ(received->object, sender);
  EXPECT_EQ(received->userInfo, info) << "the user information is the live object, not a copy";
}

TEST_F(NSNotificationCenterTest, FiltersByNameAndObject) {
  auto one = std::make_shared<int>(1);
  auto two = std::make_shared<int>(2);
  // An empty name or a null object filters nothing; otherwise both filters must match. Posting "A"
  // from `two` passes "A/any", "any/any" and "any/two", but not "A/one" (other object) or "B/any"
  // (other name).
  kt::Registration observations[] = {
      center.addObserverForName("A", nullptr, record("A/any")),
      center.addObserverForName("A", one.get(), record("A/one")),
      center.addObserverForName("", nullptr, record("any/any")),
      center.addObserverForName("", two.get(), record("any/two")),
      center.addObserverForName("B", nullptr, record("B/any")),
  };
  struct Case {
    const char* name;
    std::shared_ptr<int> object;
    std::vector<std::string> expected;  // in registration order
  };
  const std::vector<Case> cases = {
      {"A", one, {"A/any", "A/one", "any/any"}}, {"A", two, {"A/any", "any/any", "any/two"}},
      {"A", nullptr, {"A/any", "any/any"}},      {"B", one, {"any/any", "B/any"}},
      {"C", two, {"any/any", "any/two"}},        {"a", nullptr, {"any/any"}},  // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + '/' + (c.object ? std::to_string(*c.object) : "null"));
    // Without this, each row would also see the calls of the rows before it.
    calls.clear();
    center.postNotificationName(c.name, c.object);
    EXPECT_EQ(calls, c.expected);
  }
}

TEST_F(NSNotificationCenterTest, ObserverThatRemovesItselfDuringAPost) {
  // Declared before it is assigned so that the handler can capture it by reference; it holds the
  // registration by the time anything is posted.
  kt::Registration self;
  self = center.addObserverForName("N", nullptr, [&](const NSNotification&) {
    calls.push_back("self");
    self.reset();  // destroys the handler that is running: the centre must keep it alive
  });
  auto after = center.addObserverForName("N", nullptr, record("after"));

  // The first post shows that a removal in mid-delivery does not skip the next observer, the
  // second that the removal lasts.
  center.postNotificationName("N", nullptr);
  center.postNotificationName("N", nullptr);

  EXPECT_EQ(calls, (std::vector<std::string>{"self", "after", "after"}));
}

TEST_F(NSNotificationCenterTest, ObserverRemovedByAnotherDuringAPostIsNotCalled) {
  // Declared first so that the remover can name it, but registered second, so that it is still
  // waiting its turn when the remover runs.
  kt::Registration victim;
  auto remover = center.addObserverForName("N", nullptr, [&](const NSNotification&) {
    calls.push_back("remover");
    victim.reset();
  });
  victim = center.addObserverForName("N", nullptr, record("victim"));

  center.postNotificationName("N", nullptr);

  EXPECT_EQ(calls, std::vector<std::string>{"remover"});
}

TEST_F(NSNotificationCenterTest, ObserverAddedDuringAPostHearsOnlyLaterPosts) {
  // Holds the new registration beyond the handler's return; a local inside the handler would end
  // the observation at once.
  std::vector<kt::Registration> added;
  auto adder = center.addObserverForName("N", nullptr, [&](const NSNotification&) {
    calls.push_back("adder");
    if (added.empty()) {
      added.push_back(center.addObserverForName("N", nullptr, record("added")));
    }
  });

  center.postNotificationName("N", nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"adder"});

  calls.clear();
  center.postNotificationName("N", nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"adder", "added"}));
}

TEST_F(NSNotificationCenterTest, PostFromInsideADelivery) {
  // Delivery nests: the inner post finishes before the outer handler goes on. A centre that queued
  // posts would give "outer", "outer done", "inner".
  auto outer = center.addObserverForName("Outer", nullptr, [&](const NSNotification&) {
    calls.push_back("outer");
    center.postNotificationName("Inner", nullptr);
    calls.push_back("outer done");
  });
  auto inner = center.addObserverForName("Inner", nullptr, record("inner"));

  center.postNotificationName("Outer", nullptr);

  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "outer done"}));
}

TEST_F(NSNotificationCenterTest, ObservationEndsWithItsOwner) {
  // The optional lets the test destroy the moved-from registration at a chosen moment:
  // first.reset() runs its destructor, while moved.reset() further down is the registration's own
  // call.
  std::optional<kt::Registration> first(center.addObserverForName("N", nullptr, record("first")));
  kt::Registration moved = std::move(*first);
  first.reset();  // the moved-from observation must not end the registration
  center.postNotificationName("N", nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  calls.clear();
  moved = center.addObserverForName("N", nullptr, record("second"));  // ends "first"
  center.postNotificationName("N", nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"second"});

  calls.clear();
  moved.reset();
  center.postNotificationName("N", nullptr);
  EXPECT_TRUE(calls.empty());
}

// The centre may go while it delivers (a per-object one whose owner an observer lets go of): the
// observers after it are still told, and none reaches into freed memory (ASan).
TEST(NSNotificationCenter, AnObserverMayDestroyTheCentreThatIsDelivering) {
  // Held by pointer so that a handler can destroy it. Both registrations then outlive the centre,
  // and their destructors run with it already gone.
  auto center = std::make_unique<NSNotificationCenter>();
  std::vector<std::string> calls;
  kt::Registration dropper = center->addObserverForName("N", nullptr, [&](const NSNotification&) {
    calls.push_back("dropper");
    center.reset();
  });
  kt::Registration after =
      center->addObserverForName("N", nullptr, [&](const NSNotification&) { calls.push_back("after"); });
  // `center` is null once this returns, so nothing below may go through it.
  center->postNotificationName("N", nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"dropper", "after"}));
  // Nobody reset this registration: it must learn from the centre's end that it is no longer
  // active.
  EXPECT_FALSE(after.isActive());
}

}  // namespace
