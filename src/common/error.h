#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ostra {

// An error value: the outermost message text, causes already folded in.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// wrap("failed to read config file", err) -> "failed to read config file: <cause>"
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return Error(std::move(m));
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
