#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ostra {

// What kind of failure an error is, for callers that must react to the kind
// rather than report the text. Deliberately small: an error that needs no
// reaction keeps the default, kUnknown.
enum class ErrorCode {
  kUnknown,
  kCancelled,     // the caller asked the operation to stop
  kTimedOut,      // a deadline passed
  kNotFound,      // a file, user, key or peer does not exist
  kPermission,    // the caller may not do this
  kRateLimited,   // too many requests: try again later
  kInvalidInput,  // the input was malformed or out of range
  kIo,            // reading, writing or talking to something failed
};

// An error value: the outermost message text, causes already folded in, and
// the kind of the innermost failure that set one.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorCode c, std::string msg) : message(std::move(msg)), code(c) {}
  const std::string& what() const { return message; }
  bool Is(ErrorCode c) const { return code == c; }
};

// A value or an error. A distinct type (not an alias of std::expected) so
// that ignoring one is a compile-time warning.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  // clang-tidy 16 reports std::expected's own constructors, seen through
  // this declaration, as hand-written trivial ones.
  using Base::Base;  // NOLINT(modernize-use-equals-default)
  Result() = default;
  // Implicit, so that a plain std::expected (as the standard's monadic
  // operations return) converts back.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> Failf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(code, fmt::format(format, std::forward<Args>(args)...)));
}

// wrap("failed to read config file", err) -> "failed to read config file: <cause>";
// the cause's code carries over.
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return Error(cause.code, std::move(m));
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(wrap(prefix, cause));
}

inline Status Ok() { return {}; }

}  // namespace ostra

template <>
struct fmt::formatter<ostra::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ostra::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
