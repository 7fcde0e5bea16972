#pragma once

// Converts between a device file and the live configuration of a device. Applying writes the
// stored nickname, controller settings, layouts and effect setup into the live tree, pushes changed
// LED counts to the active controller, runs a fallback for a stored effect the catalogue no longer
// offers (keeping the stored id for writing back), and gives a device without any usable effect a
// default one. Exporting builds the file image of the live device, with the metadata by which the
// store recognises it later.
//
// Both take the device's configuration lock themselves and hold it for their whole run; the caller
// holds the device table's lock (or owns the device). Apply takes the active controller's lock
// inside, for one set_output_leds_count call, and releases it before any rollback or log record.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/dto/core_config.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/device/managed_device.h"
#include "manager/store/persisted.h"
#include "manager/scope/state.h"

namespace persisted {

// The effects given to a device that has none, in order of preference: the first the catalogue
// knows is used.
inline constexpr std::array<std::string_view, 3> FALLBACK_EFFECT_IDS = {"Rainbow", "monochrome", "test_effect"};

// The first effect of FALLBACK_EFFECT_IDS that the catalogue knows; none when it knows none.
std::optional<std::string> default_fallback_effect(const state::EffectCatalogProbe& catalog);

// The stored effect selection of one scope.
struct PersistedModeConfig {
  std::optional<std::string> selected;
  api::dto::EffectParams params;
};

// Writes the stored file into the live device. Never fails: every problem is logged with the port
// and skips or rolls back only its own item.
void apply_persisted_device_config_inner(const state::EffectCatalogProbe& catalog, manager::ManagedDevice& device,
                                         std::string_view port, const PersistedDeviceConfig& stored);

// Replaces one scope's selection and params by the stored ones. A stored effect the catalogue does
// not know is retained for writing back while a fallback effect runs.
void apply_persisted_mode(const state::EffectCatalogProbe& catalog, state::ModeConfig& mode,
                          const PersistedModeConfig& stored, std::string_view port);

// When no scope of the device selects a known effect, switches the whole tree on and selects the
// default fallback effect on the device.
void recover_effectless_device_config_with_effect(const state::EffectCatalogProbe& catalog,
                                                  config::DeviceConfig& device, std::string_view port);

// The file image of the live device, its matching metadata normalised with its device id. Fails
// only when the configuration lock is poisoned.
std::expected<PersistedDeviceConfig, std::string> export_persisted_device_config_inner(
    const state::EffectCatalogProbe& catalog, const manager::ManagedDevice& device);

}  // namespace persisted
