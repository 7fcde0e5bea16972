#pragma once

// The effect setup that linked control applies to every device: an effect selection with its
// params and pause, brightness, screen and audio sources. No power state: linked control powers
// devices through the scope power operations. The manager keeps one behind its own lock (the
// linked-root lock), taken after the device table and a device configuration, never before.

#include <cstdint>
#include <optional>
#include <string>

#include "api/dto/core_config.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/scope/state.h"
#include "resource/audio/processing.h"
#include "util/synchronized.h"

namespace manager {

struct LinkedControlRoot {
  // The linked selection; its retained id is an effect from "core.json" the catalogue did not
  // know, written back in place of the running fallback.
  state::ModeConfig mode;
  std::uint8_t brightness = 100;  // kept as set, even above 100
  std::optional<std::uint64_t> screen_index;
  api::dto::ScreenRegion screen_region;
  std::optional<std::uint64_t> audio_device_index;
  processing::AudioProcessingSettings audio_settings;

  bool operator==(const LinkedControlRoot&) const = default;

  // The selected effect while the catalogue knows it.
  std::optional<std::string> active_effect(const state::EffectCatalogProbe& catalog) const {
    if (!mode.selected_effect || !catalog.knows_effect(mode.selected_effect->effect_id)) return std::nullopt;
    return mode.selected_effect->effect_id;
  }
};

using SharedLinkedRoot = std::shared_ptr<util::Synchronized<LinkedControlRoot>>;

inline constexpr std::string_view linked_root_lock_name = "Linked control root lock";

}  // namespace manager
