#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NSMutableDictionary;

// An in-process notification: a name, the object that posts it, and optional user information.
struct NSNotification {
  std::string name;
  std::shared_ptr<void> object;
  std::shared_ptr<NSMutableDictionary> userInfo;

  static NSNotification notificationWithName(std::string name, std::shared_ptr<void> object,
                                             std::shared_ptr<NSMutableDictionary> userInfo) {
    return NSNotification{std::move(name), std::move(object), std::move(userInfo)};
  }
};

// Delivers notifications synchronously: every matching observer has run, on the posting thread,
// before postNotification() returns.
//
// Observers may be added or removed from inside a delivery: an observer removed during a post is
// not called afterwards, and one added during a post first hears the next post. Registration is
// thread-safe; delivery runs on whichever thread posts. An observer removed on one thread while
// another thread is posting may still be called once by that post, so observers are removed on
// the thread that posts to them (here, the main thread).
class NSNotificationCenter {
 public:
  using Handler = std::function<void(const NSNotification&)>;

  // Removes its observer when it goes (RAII), so an observer cannot outlive what it captures.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { reset(); }
    void reset();

   private:
    friend class NSNotificationCenter;
    Observation(NSNotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}
    NSNotificationCenter* center_ = nullptr;
    std::uint64_t id_ = 0;
  };

  NSNotificationCenter() = default;
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

  // The process's default centre, created on first use and never destroyed.
  static NSNotificationCenter& defaultCenter();

  // Observes notifications called `name` (empty: every name) posted by `object` (null: any object).
  [[nodiscard]] Observation addObserverForName(std::string name, const void* object, Handler handler);
  void postNotification(const NSNotification& notification);
  void postNotificationName(std::string name, std::shared_ptr<void> object,
                            std::shared_ptr<NSMutableDictionary> userInfo = nullptr) {
    postNotification(NSNotification::notificationWithName(std::move(name), std::move(object),
                                                          std::move(userInfo)));
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    const void* object;
    std::shared_ptr<Handler> handler;
  };
  void remove(std::uint64_t id);
  bool isRegistered(std::uint64_t id);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};
