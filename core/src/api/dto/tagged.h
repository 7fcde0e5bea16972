#pragma once

// Tagged unions written as one flat object: the tag first, then the fields of the alternative
// that the value holds. Each alternative is a record with `static constexpr std::string_view tag`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "record/record.h"

namespace api::dto {

template <class... Alternatives>
std::string_view tag_of(const std::variant<Alternatives...>& value) {
  return std::visit([](const auto& alternative) { return std::string_view(alternative.tag); }, value);
}

// Appends the written fields of the alternative that `value` holds.
template <class... Alternatives>
void append_alternative(nlohmann::ordered_json& out, const std::variant<Alternatives...>& value) {
  std::visit(
      [&](const auto& alternative) {
        auto fields = record::to_ordered(alternative);
        for (auto& [key, member] : fields.items()) out[key] = std::move(member);
      },
      value);
}

// Sets `key` to the written value, unless the value is absent.
template <class T>
void put_unless_none(nlohmann::ordered_json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = record::Codec<T>::write(*value);
}

}  // namespace api::dto
