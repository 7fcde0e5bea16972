#pragma once

// The two doors from registry entries to running plug-ins: an effect instance from an effect
// entry, and a controller for a discovered device from the enabled, matching controller plug-ins.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "catalog/metadata.h"
#include "interface/controller.h"
#include "interface/effect.h"
#include "interface/identity.h"

namespace plugin::effect {

// The factory of the entry's runtime, or "Effect plugin '<id>' uses unsupported runtime '<rt>'".
std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect_from_plugin(
    catalog::EffectPluginMetadata plugin);

}  // namespace plugin::effect

namespace plugin::controller {

// Walks the controller registry in order: enabled, then matching, then the runtime's factory; the
// first controller wins, declines and failures go on to the next plug-in (failures logged at
// debug level). No lock is held while a factory runs. Never returns an error; the type admits one
// so that callers keep a harmless error branch.
std::expected<std::unique_ptr<interface::Controller>, std::string> try_create_controller_from_plugins(
    const interface::HardwareCandidate& candidate);

}  // namespace plugin::controller
