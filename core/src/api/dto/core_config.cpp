/*
 * Fills in keyboard shortcut bindings and normalises them, and reads and writes two settings
 * values as JSON: the screen region and the per-effect parameter map. `normalized` turns any list
 * of bindings into one binding per action, in `ALL_SHORTCUT_ACTIONS` order. `effective` builds on
 * it and fills each blank accelerator from `default_accelerator`. The ScreenRegion codec accepts
 * either an object tagged by "kind" or a positional array, but it always writes the object form,
 * so an array that is read and written back becomes an object. The EffectParams codec turns each
 * effect's parameter object into plain JSON.
 */
#include "api/dto/core_config.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "interface/identity.h"

namespace api::dto {

// Maps each action to its built-in key combination. The switch covers all five enumerators, so the
// empty view after it is reached only for a value outside the enumeration.
std::string_view default_accelerator(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::TurnAllLightsOn: return "Control+Alt+Shift+F9";
    case ShortcutAction::TurnAllLightsOff: return "Control+Alt+Shift+F10";
    case ShortcutAction::ToggleAllLights: return "Control+Alt+Shift+F8";
    case ShortcutAction::IncreaseAllBrightness: return "Control+Alt+Shift+ArrowUp";
    case ShortcutAction::DecreaseAllBrightness: return "Control+Alt+Shift+ArrowDown";
  }
  return {};
}

// Worked example: bindings [{ToggleAllLights, " F8 "}, {ToggleAllLights, "  "}, {TurnAllLightsOn,
// none}] give five bindings in enumeration order, and none of them has an accelerator. The blank
// second binding overwrites the first, and no other action was set.
ShortcutConfigDto ShortcutConfigDto::normalized() const {
  std::array<std::optional<std::string>, ALL_SHORTCUT_ACTIONS.size()> by_action;
  for (const auto& binding : bindings) {
    const auto index = static_cast<std::size_t>(binding.action);
    // Skips an action value outside the enumeration, so the table is never indexed out of bounds.
    if (index >= by_action.size()) continue;
    const std::string_view trimmed =
        binding.accelerator ? interface::trim_white_space(*binding.accelerator) : std::string_view{};
    // Assigns rather than keeping the first value, so a later blank binding also clears an
    // accelerator set earlier for the same action.
    by_action[index] = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  ShortcutConfigDto out;
  // Rebuilding from `ALL_SHORTCUT_ACTIONS` yields an entry for every action, even one the input
  // never mentioned, so the result always holds five bindings.
  for (const ShortcutAction action : ALL_SHORTCUT_ACTIONS) {
    out.bindings.push_back({action, std::move(by_action[static_cast<std::size_t>(action)])});
  }
  return out;
}

// Normalisation runs first, so a binding set to whitespace also falls back to its default here.
ShortcutConfigDto ShortcutConfigDto::effective() const {
  ShortcutConfigDto out = normalized();
  for (auto& binding : out.bindings) {
    if (!binding.accelerator) binding.accelerator = std::string(default_accelerator(binding.action));
  }
  return out;
}

}  // namespace api::dto

namespace record {

using api::dto::EffectParams;
using api::dto::ScreenRegion;

// Builds into a local value and assigns `out` only at the end, so a failed read leaves `out`
// unchanged.
Status Codec<ScreenRegion>::read(NodeRef node, ScreenRegion& out) {
  ScreenRegion region;
  if (node.kind() == Kind::Object) {
    std::optional<NodeRef> kind_node;
    for (const auto& member : node.members()) {
      // This pass looks only at "kind" members. A second one is rejected, and the error is tied to
      // the end of that second key.
      if (member.key != "kind") continue;
      if (kind_node) return std::unexpected(with_position("duplicate field `kind`", member.key_end));
      kind_node = member.value;
    }
    // A missing "kind" is reported at the end of the object.
    if (!kind_node) return std::unexpected(with_position("missing field `kind`", node.end()));
    if (auto r = Codec<ScreenRegion::Kind>::read(*kind_node, region.kind); !r) return r;
    // The rectangle's record skips "kind" and any other member it does not declare.
    if (region.kind == ScreenRegion::Kind::Custom) {
      // The same object node is read again as a rectangle, so for "custom" the four numbers sit
      // beside "kind" rather than in a nested object.
      if (auto r = Codec<api::dto::PixelRect>::read(node, region.custom); !r) return r;
    }
  } else if (node.kind() == Kind::Array) {
    // An empty array has no kind to read, so it is rejected before the first element is
    // dereferenced.
    if (node.size() == 0) {
      return std::unexpected(with_position("invalid length 0, expected a region kind", node.end()));
    }
    auto element = node.elements().begin();
    if (auto r = Codec<ScreenRegion::Kind>::read(*element, region.kind); !r) return r;
    const bool custom = region.kind == ScreenRegion::Kind::Custom;
    // For example, ["custom", 0, 0, 1920, 1080] must have five elements, while ["top"] must have
    // exactly one.
    const std::uint32_t expected = custom ? 5 : 1;
    if (node.size() != expected) {
      return std::unexpected(with_position(fmt::format("invalid length {}, expected region `{}` with {} elements",
                                                       node.size(), enum_name(region.kind), expected),
                                           node.end()));
    }
    if (custom) {
      // Advances before each read, so x comes from the second element. The length check above
      // keeps all four advances inside the array.
      for (std::uint32_t* number : {&region.custom.x, &region.custom.y, &region.custom.width, &region.custom.height}) {
        ++element;
        if (auto r = Codec<std::uint32_t>::read(*element, *number); !r) return r;
      }
    }
  } else {
    return std::unexpected(invalid_type(node, expecting()));
  }
  out = region;
  return {};
}

// Always writes the object form. For Custom, the rectangle's members are copied in after "kind",
// in the order the rectangle's codec produces them.
nlohmann::ordered_json Codec<ScreenRegion>::write(const ScreenRegion& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = Codec<ScreenRegion::Kind>::write(value.kind);
  if (value.kind == ScreenRegion::Kind::Custom) {
    const auto rect = Codec<api::dto::PixelRect>::write(value.custom);
    for (const auto& [key, number] : rect.items()) out[key] = number;
  }
  return out;
}

// The top level and each effect's value must both be objects. Each parameter value is converted by
// `to_json`, and its error is passed back unchanged.
Status Codec<EffectParams>::read(NodeRef node, EffectParams& out) {
  if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expecting()));
  EffectParams params;
  for (const auto& member : node.members()) {
    if (member.value.kind() != Kind::Object) return std::unexpected(invalid_type(member.value, "a map"));
    // An effect id or a parameter key given twice keeps its later value; deeper objects stay strict.
    auto effect_params = nlohmann::json::object();
    for (const auto& param : member.value.members()) {
      auto value = param.value.to_json();
      if (!value) return std::unexpected(std::move(value).error());
      // `effect_params` is a plain json object, not an ordered one, so its keys come out sorted no
      // matter what order the input used.
      effect_params[std::string(param.key)] = std::move(*value);
    }
    // A repeated effect id replaces the earlier parameter object as a whole; the two are not
    // merged.
    params.insert_or_assign(std::string(member.key), std::move(effect_params));
  }
  out = std::move(params);
  return {};
}

// The map iterates in effect id order, which fixes the output order.
nlohmann::ordered_json Codec<EffectParams>::write(const EffectParams& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [effect, params] : value) out[effect] = Codec<nlohmann::json>::write(params);
  return out;
}

}  // namespace record
