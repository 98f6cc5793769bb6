// Errors are values: every fallible operation returns Result<T>, an expected value or an Error
// with a kind (which the HTTP layer turns into a status) and a sentence meant for the caller.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

enum class ErrorKind {
  BadInput,      // 400
  Unauthorized,  // 401
  Forbidden,     // 403
  NotFound,      // 404
  Conflict,      // 409
  TooMany,       // 429
  Internal,      // 500
  Remote,        // 502
  Quota,         // 507
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "context: cause", keeping the cause attached so callers can still ask what it was (%w).
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(cause.kind_, std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // Same, with another kind for the new error.
  static Error wrap(ErrorKind kind, std::string_view context, const Error& cause) {
    Error e = wrap(context, cause);
    e.kind_ = kind;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given message.
  bool is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == message) return true;
    }
    return false;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// An expected value or an Error. A class of its own rather than an alias so that it can be
// [[nodiscard]]: a dropped result is a dropped failure, and the compiler says so.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;  // NOLINT(modernize-use-equals-default)
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> badInput(std::string message) { return fail(ErrorKind::BadInput, std::move(message)); }
inline std::unexpected<Error> notFound(std::string message) { return fail(ErrorKind::NotFound, std::move(message)); }
inline std::unexpected<Error> internal(std::string message) { return fail(ErrorKind::Internal, std::move(message)); }
inline std::unexpected<Error> unauthorized(std::string message) {
  return fail(ErrorKind::Unauthorized, std::move(message));
}
inline std::unexpected<Error> forbidden(std::string message) { return fail(ErrorKind::Forbidden, std::move(message)); }
inline std::unexpected<Error> conflict(std::string message) { return fail(ErrorKind::Conflict, std::move(message)); }
inline std::unexpected<Error> tooMany(std::string message) { return fail(ErrorKind::TooMany, std::move(message)); }
inline std::unexpected<Error> wrapped(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(context, cause));
}

// Error text of errno, "open /x: No such file or directory" style.
std::string errnoText(int err);

// A failed system call as an error, "what: <text of err>" (internal unless told otherwise). Read
// errno into a variable first when anything that may change it runs between the call and here.
Error errnoError(std::string_view what, int err = errno, ErrorKind kind = ErrorKind::Internal);
// The same for an operation on a path, "op path: <text of err>".
Error errnoError(std::string_view op, std::string_view path, int err = errno, ErrorKind kind = ErrorKind::Internal);

// The same two as a failed result, for `return failErrno("open", path);`.
inline std::unexpected<Error> failErrno(std::string_view what, int err = errno, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected<Error>(errnoError(what, err, kind));
}
inline std::unexpected<Error> failErrno(std::string_view op, std::string_view path, int err = errno,
                                        ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected<Error>(errnoError(op, path, err, kind));
}

}  // namespace korvel

// TRY(expr): evaluate a Result; on error return it from the enclosing function, otherwise
// yield the value (GNU statement expression, supported by GCC and Clang).
#define KORVEL_TRY_CONCAT_INNER(a, b) a##b
#define KORVEL_TRY_CONCAT(a, b) KORVEL_TRY_CONCAT_INNER(a, b)
#define TRY(expr)                                                                          \
  __extension__({                                                                          \
    auto&& KORVEL_TRY_CONCAT(try_result_, __LINE__) = (expr);                              \
    if (!KORVEL_TRY_CONCAT(try_result_, __LINE__))                                         \
      return std::unexpected(std::move(KORVEL_TRY_CONCAT(try_result_, __LINE__).error())); \
    std::move(KORVEL_TRY_CONCAT(try_result_, __LINE__)).value();                           \
  })
// TRY_VOID(expr): the same for Result<void>.
#define TRY_VOID(expr)                                                                     \
  do {                                                                                     \
    auto&& KORVEL_TRY_CONCAT(try_result_, __LINE__) = (expr);                              \
    if (!KORVEL_TRY_CONCAT(try_result_, __LINE__))                                         \
      return std::unexpected(std::move(KORVEL_TRY_CONCAT(try_result_, __LINE__).error())); \
  } while (false)
