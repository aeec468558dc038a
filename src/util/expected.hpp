#pragma once
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/common.h>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace spdlog {
class logger;
}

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

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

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

// Runs `step` and gives its failure as a value, for a caller that acts on
// the error: `auto saved = attempt([&] { return save(row); });`.
template <class F>
  requires std::invocable<F&>
auto attempt(F&& step) -> Expected<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      step();
      return Expected<void>();
    } else {
      return Expected<T>(step());
    }
  } catch (...) {
    return detail::as_error(std::current_exception());
  }
}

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

// The other way to go on after a failure: a step whose failure the caller
// deliberately does not act on (a bookkeeping row, a cache, a refresh the
// next run repeats). `what` names the step; a failure is logged as
// "<what>: <error>" at `level` on `logger` (the "quenza_lib" logger when
// none is given) and swallowed. A void step gives whether it succeeded,
// any other its value or nothing:
//   best_effort(logger(), "Recording the sync time", [&] { save_state(db); });
//   auto chunks = best_effort("Counting the chunks", [&] { return count(db); }).value_or(0);
// It stops std::exception only; anything else goes on up.
using LogLevel = spdlog::level::level_enum;

namespace detail {
void log_shrugged(const std::shared_ptr<spdlog::logger>& logger, LogLevel level, std::string_view what,
                  std::string_view failure);

template <class T>
using Effort = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
}  // namespace detail

template <class F>
  requires std::invocable<F&>
auto best_effort(const std::shared_ptr<spdlog::logger>& logger, std::string_view what, F&& step,
                 LogLevel level = spdlog::level::debug) -> detail::Effort<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      step();
      return true;
    } else {
      return std::optional<T>(step());
    }
  } catch (const std::exception& e) {
    detail::log_shrugged(logger, level, what, e.what());
    return {};
  }
}

template <class F>
  requires std::invocable<F&>
auto best_effort(std::string_view what, F&& step, LogLevel level = spdlog::level::debug) {
  return best_effort(nullptr, what, std::forward<F>(step), level);
}

// The same for a task: `co_await best_effort(logger(), "Refreshing the index", std::move(refresh));`
// (`what` is copied: the caller's text may not live across the suspension).
template <class T>
Task<detail::Effort<T>> best_effort(std::shared_ptr<spdlog::logger> logger, std::string what, Task<T> task,
                                    LogLevel level = spdlog::level::debug) {
  std::optional<std::string> failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    detail::log_shrugged(logger, level, what, *failure);
    co_return detail::Effort<T>{};
  }
  if constexpr (std::is_void_v<T>) {
    co_return true;
  } else {
    co_return std::move(value);
  }
}

template <class T>
Task<detail::Effort<T>> best_effort(std::string what, Task<T> task, LogLevel level = spdlog::level::debug) {
  co_return co_await best_effort<T>(nullptr, std::move(what), std::move(task), level);
}

}  // namespace quenza
