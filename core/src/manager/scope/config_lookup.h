#pragma once

// Private to the config module: finding the output and segment a scope addresses, the one lookup
// behind the tree operations, the slot getters and the resolvers.

#include <expected>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "manager/scope/config.h"

namespace config::detail {

// The addressed output and segment (null above the addressed level), with the constness of the
// device they were found in.
template <class Device>
struct ScopePath {
  using Output = std::conditional_t<std::is_const_v<Device>, const OutputConfig, OutputConfig>;
  using Segment = std::conditional_t<std::is_const_v<Device>, const SegmentConfig, SegmentConfig>;
  using Values = std::conditional_t<std::is_const_v<Device>, const ScopeValues, ScopeValues>;

  Device* device = nullptr;
  Output* output = nullptr;
  Segment* segment = nullptr;

  // The addressed level's values.
  Values& values() const {
    if (segment != nullptr) return *segment;
    if (output != nullptr) return *output;
    return *device;
  }
};

// Outputs through output_index, segments by their first id match. Null pointers below the
// addressed level; `missing` says which lookup failed.
enum class Missing { Nothing, Output, Segment };

template <class Device>
struct Lookup {
  ScopePath<Device> path;
  Missing missing = Missing::Nothing;
};

template <class Device>
Lookup<Device> lookup_scope(Device& device, const CanonicalScope& scope) {
  Lookup<Device> found{{&device}};
  if (scope.level() == CanonicalScope::Level::Device) return found;
  if constexpr (std::is_const_v<Device>) {
    found.path.output = device.output(scope.output_id());
  } else {
    found.path.output = device.output_mut(scope.output_id());
  }
  if (found.path.output == nullptr) return {{&device}, Missing::Output};
  if (scope.level() == CanonicalScope::Level::Output) return found;
  found.path.segment = found.path.output->segment(scope.segment_id());
  if (found.path.segment == nullptr) return {{&device}, Missing::Segment};
  return found;
}

// The same, a miss as "Output '<id>' not found" or "Segment '<id>' not found".
template <class Device>
std::expected<ScopePath<Device>, std::string> find_scope(Device& device, const CanonicalScope& scope) {
  auto found = lookup_scope(device, scope);
  switch (found.missing) {
    case Missing::Output:
      return std::unexpected(fmt::format("Output '{}' not found", scope.output_id()));
    case Missing::Segment:
      return std::unexpected(fmt::format("Segment '{}' not found", scope.segment_id()));
    case Missing::Nothing:
      break;
  }
  return found.path;
}

// The client reference of the scope at `level` on the way from `scope` up to the device.
inline manager::dto::ScopeRef scope_ref_at(std::string_view port, const CanonicalScope& scope,
                                           CanonicalScope::Level level) {
  using manager::dto::ScopeRef;
  switch (level) {
    case CanonicalScope::Level::Segment:
      return ScopeRef::segment(std::string(port), scope.output_id(), scope.segment_id());
    case CanonicalScope::Level::Output:
      return ScopeRef::output(std::string(port), scope.output_id());
    case CanonicalScope::Level::Device:
      break;
  }
  return ScopeRef::device(std::string(port));
}

}  // namespace config::detail
