// Errors raised by the numeric cores. The cores carry no R headers, so they
// throw plain standard exceptions; the entry layer turns every std::exception
// into an R error with the message unchanged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace mivra {

// printf-style formatting into a std::string.
inline std::string strfmt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(len > 0 ? static_cast<std::size_t>(len) : 0U, '\0');
  if (len > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// The module's own check failed: the message names the problem.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A broken invariant that the callers' own checks rule out: a bug.
struct InternalError : Error {
  using Error::Error;
};

// An option of the call that the module refuses (rather than the model or
// data it was given).
struct ArgumentError : Error {
  using Error::Error;
};

// A model or option the call supports in general but not in this
// combination (a computation that is not built for it).
struct UnsupportedError : Error {
  using Error::Error;
};

// The system refused something the call needs (a thread, say): neither the
// input nor the module is at fault.
struct ResourceError : Error {
  using Error::Error;
};

// Throws E with the message fmt, formatted with args where there are any
// (a message without args is taken as it is, % signs included).
template <class E, class... Args>
[[noreturn]] void throw_formatted(const char* fmt, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    throw E(fmt);
  } else {
    throw E(strfmt(fmt, args...));
  }
}

template <class... Args>
[[noreturn]] void fail(const char* fmt, Args... args) {
  throw_formatted<Error>(fmt, args...);
}

template <class... Args>
[[noreturn]] void refuse_option(const char* fmt, Args... args) {
  throw_formatted<ArgumentError>(fmt, args...);
}

template <class... Args>
[[noreturn]] void refuse_unsupported(const char* fmt, Args... args) {
  throw_formatted<UnsupportedError>(fmt, args...);
}

template <class... Args>
[[noreturn]] void internal(const char* fmt, Args... args) {
  throw_formatted<InternalError>(fmt, args...);
}

}  // namespace mivra
