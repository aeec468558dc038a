#pragma once
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The result of a step that may fail: its value, or the Error with the text a
// user would read.
template <class T>
class [[nodiscard]] Expected {
 public:
  // A default value (Asio's co_spawn needs one for its result slot).
  Expected() requires std::is_default_constructible_v<T> : m_state(std::in_place_index<0>) {}
  Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return m_state.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(m_state); }
  const T& operator*() const& { return std::get<0>(m_state); }
  T&& operator*() && { return std::get<0>(std::move(m_state)); }
  T* operator->() { return &std::get<0>(m_state); }
  const T* operator->() const { return &std::get<0>(m_state); }

  // The value, or the Error thrown.
  T& value() & {
    if (!has_value()) throw error();
    return **this;
  }
  T&& value() && {
    if (!has_value()) throw error();
    return std::move(**this);
  }

  const Error& error() const { return std::get<1>(m_state); }

 private:
  std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : m_error(std::move(error)) {}

  bool has_value() const { return !m_error; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (m_error) throw *m_error;
  }
  const Error& error() const { return *m_error; }

 private:
  std::optional<Error> m_error;
};

namespace detail {
inline Error as_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}
}  // namespace detail

// Awaits `task` and gives its failure as a value: C++ allows no co_await
// inside a catch block, so a caller that goes on after a failed step writes
// `auto r = co_await attempt(std::move(step));` and tests `r`.
// (Pass a named task: g++ 12 destroys a task temporary written inside the
// co_await expression twice.)
template <class T>
Task<Expected<T>> attempt(Task<T> task) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return detail::as_error(failure);
    co_return Expected<void>();
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return detail::as_error(failure);
    co_return std::move(*value);
  }
}

}  // namespace quenza
