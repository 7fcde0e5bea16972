#pragma once

// What the scope model and the render targets ask of the effect catalogue: does an effect exist,
// with which default parameters, and a new running instance of it. The catalogue itself lives
// higher up; the lower modules only see this interface, so that they never depend on the manager
// that owns the catalogue, and tests can hand in a catalogue of their own.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/effect.h"

namespace state {

class EffectCatalogProbe {
 public:
  virtual ~EffectCatalogProbe() = default;

  // Every parameter the effect declares with its default value (a JSON object), or none when the
  // catalogue has no effect with this id. A returned object is the only sign that an effect is
  // known. Called while a device's configuration lock is held: it must not block or fail.
  virtual std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) const = 0;

  // Whether default_params_for_effect would return an object. The render path asks this on every
  // frame, so a catalogue that can answer without copying the defaults should override it; the
  // two must always agree.
  virtual bool knows_effect(std::string_view effect_id) const {
    return default_params_for_effect(effect_id).has_value();
  }

  // A new instance of the effect, not yet resized and without params: "Effect '<id>' not found",
  // "Effect plugin '<id>' is disabled", or the runtime's own error. Called on a render thread.
  virtual std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(
      std::string_view effect_id) const = 0;
};

}  // namespace state
