// A value or the error that stands in its place: the one shape of every
// function that makes something and can fail.
//
//   Result<std::string> r = ReadAll(path);
//   if (!r.Ok()) return r.Error();        // passed up unchanged
//   use(*r);
//
// A Result is made from a T (success) or from an Error that holds a message
// (failure; an empty Error is a programming fault and asserts). Reading the
// value of a failed Result is a fault too (std::bad_variant_access); the
// error of a successful one is empty.
// Like Error, a Result that is dropped unread is a warning.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace platform {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, platform::Error>,
                "a Result of an Error is an Error");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(platform::Error error)
      : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit on purpose
    assert(std::get<1>(v_) && "a failed Result needs an error that says why");
  }

  bool Ok() const noexcept { return v_.index() == 0; }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(*this).Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

  // The error of a failed Result; empty for a successful one.
  platform::Error Error() const {
    if (const platform::Error* e = std::get_if<1>(&v_)) return *e;
    return platform::Error();
  }

 private:
  std::variant<T, platform::Error> v_;
};

}  // namespace platform
