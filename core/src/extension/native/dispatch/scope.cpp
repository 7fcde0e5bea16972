/*
 * Reads argument shapes shared by native methods: a scope of port, optional output and optional
 * segment; a matrix map; and the transition options. Scope and options may sit under a nested
 * "scope" or "options" member or directly in the arguments. Malformed optional parts give absent
 * values rather than errors; only a missing port or a segment without an output fails.
 */
#include "extension/native/dispatch/scope.h"

#include <limits>

#include "extension/native/dispatch/args.h"
#include "extension/operations/device_registration.h"
#include "interface/identity.h"

namespace plugin::extension::native {

namespace {

using nlohmann::json;

// The snake_case key when the object has it, else the camelCase one; usable only as a string that
// is not blank after trimming.
std::optional<std::string> scope_id(const json& object, std::string_view snake, std::string_view camel) {
  // Presence of the snake_case key wins even when its value is unusable: {"output_id": 5,
  // "outputId": "a"} gives no output id.
  const json* value = args::member(object, snake);
  if (value == nullptr) value = args::member(object, camel);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = interface::trim_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<NativeScopeRef, std::string> scope_from_json(const json& args) {
  const json* nested = args::member(args, "scope");
  // A present "scope" member is used even when it is not an object, and then the port error
  // follows because it has no members.
  const json& object = nested != nullptr ? *nested : args;
  auto port = args::string_field(object, "port");
  if (!port) return std::unexpected(std::move(port).error());
  NativeScopeRef scope{std::move(*port), scope_id(object, "output_id", "outputId"),
                       scope_id(object, "segment_id", "segmentId")};
  // An output id that is blank after trimming counts as absent, so {"port": "p", "output_id": " ",
  // "segment_id": "s"} fails here.
  if (scope.segment_id && !scope.output_id) return std::unexpected(std::string("segment_id requires output_id"));
  return scope;
}

std::optional<interface::MatrixMap> matrix_from_json(const json& value) {
  const json* width = args::member(value, "width");
  const json* height = args::member(value, "height");
  const json* map = args::member(value, "map");
  if (width == nullptr || height == nullptr || map == nullptr) return std::nullopt;
  if (!args::is_non_negative_integer(*width) || !args::is_non_negative_integer(*height) || !map->is_array()) {
    return std::nullopt;
  }
  const std::uint64_t w = width->get<std::uint64_t>();
  const std::uint64_t h = height->get<std::uint64_t>();
  if (w < 1 || h < 1) return std::nullopt;
  std::uint64_t cells = 0;
  // The overflow check comes before the cap so a wrapped product cannot pass; the map may be
  // longer than width times height, and every element is kept, but it may not be shorter; a 2 by 3
  // matrix needs at least 6 elements.
  if (__builtin_mul_overflow(w, h, &cells) || cells > extension_ops::MAX_MATRIX_CELLS || map->size() < cells) {
    return std::nullopt;
  }
  interface::MatrixMap matrix{w, h, {}};
  matrix.map.reserve(map->size());
  for (const json& element : *map) {
    if (element.is_number_unsigned()) {
      const std::uint64_t index = element.get<std::uint64_t>();
      // Unsigned values above the int64 maximum become -1, the value every non-integer element
      // also gets; negative integers are kept as they are.
      matrix.map.push_back(index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? -1
                               : static_cast<std::int64_t>(index));
    } else if (element.is_number_integer()) {
      matrix.map.push_back(element.get<std::int64_t>());
    } else {
      matrix.map.push_back(-1);
    }
  }
  return matrix;
}

TransitionOptions transition_options(const json& args) {
  const json* nested = args::member(args, "options");
  const json& object = nested != nullptr ? *nested : args;
  for (const std::string_view key : {"skip_transition", "skipTransition", "no_transition", "immediate"}) {
    // The first present key decides alone, and only the boolean true counts: {"skip_transition":
    // "yes", "immediate": true} gives false.
    if (const json* value = args::member(object, key)) return TransitionOptions{value->is_boolean() && value->get<bool>()};
  }
  return {};
}

}  // namespace plugin::extension::native
