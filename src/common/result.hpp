#pragma once
// Operations that can fail return a Result: a value, or a human-readable message.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tindrelow {

struct Err {
  std::string message;
};

inline Err err(std::string message) { return Err{std::move(message)}; }

// A value or an error. With the default error type, error() is the message text; a module with
// an error type of its own (one that knows its kind) uses Result<T, ItsError>.
template <class T, class E = Err>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Err>) {
      return static_cast<const std::string&>(std::get<1>(v_).message);
    } else {
      return static_cast<const E&>(std::get<1>(v_));
    }
  }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Err> {
 public:
  Result() = default;
  Result(Err e) : e_(std::move(e.message)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

}  // namespace tindrelow
