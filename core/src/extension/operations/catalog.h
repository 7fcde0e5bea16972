#pragma once

// The binding-neutral part of the catalogue queries: the effects that can be selected, the
// parameters of one effect, the displays of screen capture and the audio input devices, each as
// the JSON value both bindings hand back. Every call reads the catalogue as it is now.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/inventory/effect_catalog.h"

namespace extension_ops {

// {"id", "name"} and, when the entry has them, "description", "group", "icon"; the texts as
// LocalizedText objects made with the translations of the plug-in that provides the effect.
nlohmann::json effect_object(const inventory::EffectCatalogEntry& entry);

// One effect object per catalogue entry, in catalogue order.
nlohmann::json list_effects();

// The parameter schema of the effect as the user interface gets it; an empty array for an effect
// that is unknown or disabled.
nlohmann::json effect_params(std::string_view effect_id);

// The displays {"index", "name", "width", "height", "is_hdr"}, or the capture error's text.
std::expected<nlohmann::json, std::string> list_displays();

// The audio input devices {"index", "name", "kind", "description"}; never fails.
nlohmann::json list_audio_devices();

}  // namespace extension_ops
