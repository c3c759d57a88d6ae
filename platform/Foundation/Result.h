#pragma once

#include <string>
#include <string_view>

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

}  // namespace kt
