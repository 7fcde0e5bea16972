#pragma once

// The two checks every method over one of the extension's handle tables makes, each at its place
// in the method's check order: that the table exists ("<kind> handles unavailable"; the start-up
// makes it whenever the permission is held), and then, around the operation, that its lock is not
// marked broken by an earlier fault ("<kind> handles mutex poisoned").

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "util/synchronized.h"

namespace plugin::extension::native::methods {

template <class T>
std::expected<util::Synchronized<T>*, std::string> table_present(const std::shared_ptr<util::Synchronized<T>>& table,
                                                                 std::string_view kind) {
  if (!table) return std::unexpected(fmt::format("{} handles unavailable", kind));
  return table.get();
}

// Runs fn(table) under the table's lock; fn returns std::expected<R, std::string>. A lock that
// could not be taken for use gives the poisoned text; a failure of fn passes through (a section
// that throws reports the lock's own text with the cause).
template <class T, class F>
std::invoke_result_t<F, T&> with_table(util::Synchronized<T>& table, std::string_view kind, F&& fn) {
  bool entered = false;
  auto result = table.with_lock([&](T& value) {
    entered = true;
    return fn(value);
  });
  if (!result && !entered) return std::unexpected(fmt::format("{} handles mutex poisoned", kind));
  return result;
}

}  // namespace plugin::extension::native::methods
