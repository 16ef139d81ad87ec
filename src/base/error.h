// Errors as values. Every fallible call of ours returns Result<T>; an Error
// carries one message and, when it wraps another error, that cause, so the
// text reads "component.Action: cause" while the cause stays inspectable.
// Errors are immutable values; copying shares the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orv::base {

// A kind tags an error so callers can test for it anywhere in a wrap chain
// (the way sentinel errors are compared). Define kinds as namespace-scope
// constants: `inline constexpr ErrorKind kNotExist{"file does not exist"};`.
struct ErrorKind {
  const char* name;
};

inline constexpr ErrorKind kNotExist{"file does not exist"};
inline constexpr ErrorKind kExist{"file already exists"};
inline constexpr ErrorKind kTimeout{"timed out"};
inline constexpr ErrorKind kPermission{"permission denied"};
inline constexpr ErrorKind kInvalid{"invalid argument"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  // The full text, causes included.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const ErrorKind* kind() const { return kind_; }
  // errno of the failing system call, 0 when none.
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // Wrap(cause, "db.Open") reads "db.Open: <cause text>" and keeps the cause.
  friend Error Wrap(const Error& cause, std::string_view prefix);
  // WrapKind attaches a kind to the new outer error as well.
  friend Error WrapKind(const Error& cause, std::string_view prefix, const ErrorKind& kind);
  // WrapText keeps the cause but takes `message` as the whole text, for forms
  // where the cause's text sits inside the message ("x: <cause> (stmt: ...)").
  friend Error WrapText(const Error& cause, std::string message);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

Error Wrap(const Error& cause, std::string_view prefix);
Error WrapKind(const Error& cause, std::string_view prefix, const ErrorKind& kind);
Error WrapText(const Error& cause, std::string message);

// True when err or any error it wraps has the given kind.
bool Is(const Error& err, const ErrorKind& kind);
// The innermost errno in the chain, 0 when none.
int ErrnoOf(const Error& err);

// An error from the current errno: "<what>: <strerror>", kinds set for the
// common cases (ENOENT -> kNotExist, EEXIST -> kExist, EACCES/EPERM -> kPermission).
Error ErrnoError(std::string_view what, int err);
Error ErrnoError(std::string_view what);

// Build an error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error KindErrorf(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), &kind);
}

// Shorthands for returning failures from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view prefix) {
  return std::unexpected<Error>(Wrap(cause, prefix));
}

}  // namespace orv::base

// Propagate the error of a Result expression, otherwise yield its value.
// Usage: ORV_ASSIGN_OR_RETURN(auto db, db::Open(path));
#define ORV_CONCAT_INNER_(a, b) a##b
#define ORV_CONCAT_(a, b) ORV_CONCAT_INNER_(a, b)
#define ORV_ASSIGN_OR_RETURN(lhs, expr) \
  ORV_ASSIGN_OR_RETURN_IMPL_(ORV_CONCAT_(orv_result_, __LINE__), lhs, expr)
#define ORV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define ORV_RETURN_IF_ERROR(expr)                                  \
  do {                                                             \
    auto orv_status_ = (expr);                                     \
    if (!orv_status_) return std::unexpected(std::move(orv_status_).error()); \
  } while (0)
