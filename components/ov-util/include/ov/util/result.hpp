// Result<T>: a value or an error carrying a human-readable message.
// Errors travel up to the request boundary, where the message becomes the
// reply's error text, so the message is the contract with clients. Code
// that must tell one failure from another branches on the error's code,
// never on its wording.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <stdexcept>

namespace ov {

// The failures a caller reacts to; most errors carry none.
enum class ErrorCode : std::uint8_t {
  None,
  CannotOpen,     // a file could not be opened or created
  LimitExceeded,  // a memory or size budget ran out
  StoreFull,      // a store has no room left for the transaction
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::None;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, ErrorCode c) : message(std::move(m)), code(c) {}
  bool operator==(const Error&) const = default;
};

// Thrown only where a Result was unwrapped without checking.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const std::string& m) : std::logic_error(m) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    if (ok()) throw BadResultAccess("Result holds a value, not an error");
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) throw BadResultAccess("Result holds a value, not an error");
    return std::get<1>(std::move(v_));
  }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess("Result holds an error: " + std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), has_err_(true) {}
  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) throw BadResultAccess("Result holds an error: " + err_.message);
  }
  const Error& error() const {
    if (!has_err_) throw BadResultAccess("Result holds a value, not an error");
    return err_;
  }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }

 private:
  Error err_;
  bool has_err_ = false;
};

using Status = Result<void>;

inline Error make_error(std::string m) { return Error(std::move(m)); }

}  // namespace ov

// Propagate an error from an expression yielding Result<...>.
#define OV_TRY(expr)                                   \
  do {                                                 \
    auto&& ov_try_r_ = (expr);                         \
    if (!ov_try_r_.ok()) return ov_try_r_.error();     \
  } while (0)

#define OV_CONCAT_INNER_(a, b) a##b
#define OV_CONCAT_(a, b) OV_CONCAT_INNER_(a, b)
// OV_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define OV_ASSIGN_OR_RETURN(lhs, expr) OV_ASSIGN_OR_RETURN_IMPL_(OV_CONCAT_(ov_r_, __LINE__), lhs, expr)
#define OV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
