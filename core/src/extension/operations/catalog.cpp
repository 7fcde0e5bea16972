/*
 * Builds the JSON answers of the catalogue queries by reading the effect inventory, screen capture
 * and audio layers at the moment of each call; nothing is kept between calls.
 */
#include "extension/operations/catalog.h"

#include <utility>

#include "extension/operations/basics.h"
#include "record/record.h"
#include "resource/audio/manager.h"
#include "resource/screen/capture.h"

namespace extension_ops {

nlohmann::json effect_object(const inventory::EffectCatalogEntry& entry) {
  nlohmann::json effect = nlohmann::json::object();
  effect["id"] = entry.id;
  effect["name"] = localized_text_json(entry.name, entry.locales);
  if (entry.description) effect["description"] = localized_text_json(*entry.description, entry.locales);
  if (entry.group) effect["group"] = localized_text_json(*entry.group, entry.locales);
  if (entry.icon) effect["icon"] = *entry.icon;
  return effect;
}

nlohmann::json list_effects() {
  nlohmann::json effects = nlohmann::json::array();
  for (const auto& entry : inventory::list_effects()) effects.push_back(effect_object(entry));
  return effects;
}

nlohmann::json effect_params(std::string_view effect_id) {
  auto schema = inventory::effect_params_schema(effect_id);
  // With no schema the result is an empty array rather than null, so an unknown or disabled effect
  // looks like one with no parameters.
  if (!schema) return nlohmann::json::array();
  return std::move(*schema);
}

std::expected<nlohmann::json, std::string> list_displays() {
  auto displays = screen::list_displays();
  // The capture error is returned as its text.
  if (!displays) return std::unexpected(displays.error().to_string());
  return record::to_value(*displays);
}

nlohmann::json list_audio_devices() { return record::to_value(resource::audio::list_audio_devices()); }

}  // namespace extension_ops
