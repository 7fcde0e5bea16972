#pragma once

// Failures are values: every fallible operation returns std::expected<T, E>. TRY keeps the happy
// path reading straight down: it yields the value, or returns the error from the enclosing
// function. It also works on std::expected<void, E>, where it yields nothing.

#include <expected>
#include <utility>

namespace util::detail {

template <class T, class E>
T take_value(std::expected<T, E>&& result) {
  return std::move(*result);
}

template <class E>
void take_value(std::expected<void, E>&&) {}

}  // namespace util::detail

#define TRY(expr)                                                        \
  __extension__({                                                        \
    auto try_result_ = (expr);                                           \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    ::util::detail::take_value(std::move(try_result_));                  \
  })
