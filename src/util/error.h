#pragma once
// Errors are values: a text for people and, where a caller must tell causes
// apart, a code. Nothing in the system throws across a unit boundary.

#include <expected>
#include <string>
#include <string_view>

struct Error {
  std::string message;
  int code = 0;  // 0 unless the producer documents codes
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "context: cause", keeping the cause's code.
Error Wrap(std::string_view context, const Error& cause);

// "what: " and the C library's text of the errno value `err`, which is the
// code.
std::unexpected<Error> SystemError(std::string_view what, int err);

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}
