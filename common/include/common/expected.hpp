/*
 * Chooses at compile time between aliases of the standard types and hand-written templates, so
 * callers spell both the same way. In the hand-written branch a failure travels as an
 * `unexpected`, which the converting constructors of `expected` unpack into the error side.
 * Callers test `has_value()` or the bool conversion first, then read the matching side.
 */
#pragma once
// One spelling of "value or failure" for the whole tree. It is std::expected wherever the standard
// library offers it; clang 14 (used only for the fuzzing build) cannot compile libstdc++'s
// <expected>, so there a small stand-in with the same surface takes its place.

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace tw {
using std::expected;
using std::unexpected;
}  // namespace tw
#else
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

template <class E>
class unexpected {
 public:
  template <class G = E>
    requires std::is_constructible_v<E, G&&>
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
// The constructor deduces only G, so E needs this guide. Taking E by value decays arrays:
// `unexpected("x")` holds a `const char*`.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Implicit, so a function can return a plain T. The exclusions leave copies and moves of an
  // `expected` to its own constructors, even when T accepts any type, and keep `std::in_place` for
  // the tagged constructor.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // `std::get` checks the index: reading the side that is not held throws
  // `std::bad_variant_access`, here as in `operator*`, `operator->` and `error()`.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  // Moves the stored value out; `has_value()` stays true afterwards, with a moved-from T inside.
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Index 0 is the value, index 1 the error. Selecting by index rather than type lets
  // `expected<std::string, std::string>` work.
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  // Exists on success too, so E must be default-constructible. Only `ok_` decides the state: an
  // error equal to `E{}` is still a failure.
  E e_{};
  bool ok_ = true;
};

}  // namespace tw
#endif
