#pragma once

// Which profile the service runs: the simple one fixes capture limits and audio settings and refuses
// plug-in imports; the advanced one (the default) does not.

#include <array>
#include <cstdint>
#include <string_view>

#include "record/record.h"

namespace api::dto {

enum class RuntimeProfile : std::uint8_t { Simple, Advanced };

}  // namespace api::dto

template <>
struct record::EnumNames<api::dto::RuntimeProfile> {
  static constexpr std::array<std::string_view, 2> names = {"simple", "advanced"};
};
