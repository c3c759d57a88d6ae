#include "Foundation/Registration.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "test_support.h"

namespace {

// One of Foundation's registries, driven the same way whatever it is.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual kt::Registration add(std::function<void()> onDelivery) = 0;
  // Has every registration that stands deliver once, and returns when they have.
  virtual void deliver() = 0;
};

class CentreRegistry final : public Registry {
 public:
  kt::Registration add(std::function<void()> onDelivery) override {
    return center_.addObserverForName(
        "N", nullptr, [onDelivery = std::move(onDelivery)](const NSNotification&) { onDelivery(); });
  }
  void deliver() override { center_.postNotificationName("N", nullptr); }

 private:
  NSNotificationCenter center_;
};

class WatchRegistry final : public Registry {
 public:
  // A pipe for each registration, since the loop watches a descriptor once.
  kt::Registration add(std::function<void()> onDelivery) override {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readers_.emplace_back(fds[0]);
    writers_.emplace_back(fds[1]);
    const int reader = fds[0];
    return kt::RunLoop::main().watchReadable(reader, [reader, onDelivery = std::move(onDelivery)] {
      char byte;
      while (::read(reader, &byte, 1) == 1) {
      }
      onDelivery();
    });
  }
  // The pipes are readable as soon as the writes return, so the turn that runs the posted marker
  // has also run every watch that stands.
  void deliver() override {
    for (const kt::FileDescriptor& writer : writers_) {
      ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    }
    auto turned = std::make_shared<bool>(false);
    kt::RunLoop::main().post([turned] { *turned = true; });
    ASSERT_TRUE(kt::test::waitUntil([&] { return *turned; }));
  }

 private:
  std::vector<kt::FileDescriptor> readers_;
  std::vector<kt::FileDescriptor> writers_;
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Registry>()> make;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

const Case kCases[] = {
    {"NotificationCentre", [] { return std::make_unique<CentreRegistry>(); }},
    {"RunLoopWatch", [] { return std::make_unique<WatchRegistry>(); }},
};

// Made before the registrations of each case, so it is still there when they end.
class RegistrationTest : public testing::TestWithParam<Case> {
 protected:
  std::unique_ptr<Registry> registry = GetParam().make();
};

TEST_P(RegistrationTest, ResetEndsDeliveryAndAMovedFromRegistrationEndsNothing) {
  int first = 0, second = 0;
  kt::Registration a = registry->add([&] { ++first; });
  kt::Registration b = registry->add([&] { ++second; });
  registry->deliver();
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(a.isActive());

  kt::Registration moved = std::move(a);
  a.reset();  // would end `moved` if the move had left it anything
  a = kt::Registration();
  registry->deliver();
  EXPECT_EQ(first, 2);
  EXPECT_FALSE(a.isActive());
  EXPECT_TRUE(moved.isActive());

  moved = std::move(b);  // ends the one it held and takes over the other
  EXPECT_FALSE(b.isActive());
  registry->deliver();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 3);

  moved.reset();
  EXPECT_FALSE(moved.isActive());
  moved.reset();
  registry->deliver();
  EXPECT_EQ(second, 3);
}

// A handler goes when its registration ends, and whatever it owned goes with it.
TEST_P(RegistrationTest, AHandlerThatGoesMayEndRegistrations) {
  // One that ends another registration of the same registry as it is destroyed: a registry that
  // destroys it under its lock or halfway through erasing it deadlocks or corrupts its table.
  kt::Registration other = registry->add([] {});
  struct EndsOnDestruction {
    kt::Registration* other;
    ~EndsOnDestruction() { other->reset(); }
  };
  auto ender = std::make_shared<EndsOnDestruction>(EndsOnDestruction{&other});
  kt::Registration ending = registry->add([ender] {});
  ender.reset();
  ending.reset();
  EXPECT_FALSE(other.isActive());

  // One that owns the very object that holds its registration, which ends it from outside: that
  // object is freed inside reset(), and reset() must not touch it afterwards (ASan).
  struct Holder {
    kt::Registration registration;
  };
  int calls = 0;
  auto holder = std::make_shared<Holder>();
  holder->registration = registry->add([holder, &calls] { ++calls; });
  Holder* held = holder.get();
  holder.reset();
  registry->deliver();
  EXPECT_EQ(calls, 1);
  held->registration.reset();
  registry->deliver();
  EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Registries, RegistrationTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ASan catches a registration that reaches into a registry that is gone.
TEST(Registration, OutlivesItsRegistryAndThenEndsNothing) {
  auto center = std::make_unique<NSNotificationCenter>();
  int calls = 0;
  kt::Registration registration =
      center->addObserverForName("N", nullptr, [&calls](const NSNotification&) { ++calls; });
  kt::Registration moved = std::move(registration);
  center.reset();
  EXPECT_FALSE(moved.isActive());
  moved.reset();
  EXPECT_EQ(calls, 0);
}

}  // namespace
