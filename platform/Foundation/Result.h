#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kt {

// What went wrong, in words a user can act on. Low layers fill it; the top layer decides what
// is shown. `code` is the errno value where a system call failed, else 0.
struct Error {
  std::string message;
  int code = 0;

  // "rename /a/b: No space left on device"
  static Error fromErrno(std::string_view what, int errnoValue);
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> failure(std::string message, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(message), code});
}

namespace detail {

template <class T, class E>
T valueOf(tl::expected<T, E>&& result) {
  return std::move(*result);
}

template <class E>
void valueOf(tl::expected<void, E>&&) {}

}  // namespace detail

}  // namespace kt

// KT_TRY(expr): evaluates expr, a tl::expected of any value and error type (void included). If it
// failed, the enclosing function returns tl::unexpected with that error, moved and unchanged, so
// the function's own return type must accept it. Otherwise it yields the value, moved out (a
// move-only one too), or nothing for a void result:
//
//   auto file = KT_TRY(readRegularFile(path));
//   KT_TRY(temp.create());
//
// It is a GCC/clang statement expression, so a `return` inside it leaves the function, not the
// macro. Use it as a whole statement or a whole initializer: from the middle of a larger expression
// (a call's argument), which other parts were evaluated before the return is unspecified. An error
// that needs context added or another type still wants the longhand.
#define KT_TRY(...)                                             \
  ({                                                            \
    auto kt_try_result_ = (__VA_ARGS__);                        \
    if (!kt_try_result_) {                                      \
      return tl::unexpected(std::move(kt_try_result_).error()); \
    }                                                           \
    ::kt::detail::valueOf(std::move(kt_try_result_));           \
  })
