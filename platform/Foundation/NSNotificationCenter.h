#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Registration.h"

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
// Observers may be added or removed from inside a delivery, and may let go of the centre: an
// observer removed during a post is not called afterwards, and one added during a post first hears the next
// post. Registration is thread-safe; delivery runs on whichever thread posts. An observer removed on one
// thread while another thread is posting may still be called once by that post, so observers are removed on
// the thread that posts to them (here, the main thread).
class NSNotificationCenter {
 public:
  using Handler = std::function<void(const NSNotification&)>;

  NSNotificationCenter();
  ~NSNotificationCenter();
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

  // The process's default centre, created on first use and never destroyed.
  static NSNotificationCenter& defaultCenter();

  // Observes notifications called `name` (empty: every name) posted by `object` (null: any object)
  // for as long as the Registration lasts; it may outlive the centre.
  [[nodiscard]] kt::Registration addObserverForName(std::string name, const void* object, Handler handler);
  void postNotification(const NSNotification& notification);
  void postNotificationName(std::string name, std::shared_ptr<void> object,
                            std::shared_ptr<NSMutableDictionary> userInfo = nullptr) {
    postNotification(
        NSNotification::notificationWithName(std::move(name), std::move(object), std::move(userInfo)));
  }

 private:
  class Observers;
  // Shared with the centre's registrations, and held by a post while it delivers: an observer
  // may let go of the centre itself.
  std::shared_ptr<Observers> observers_;
};
