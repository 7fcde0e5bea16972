#pragma once

// The one question the scope model asks of the effect catalogue: does an effect exist, and with
// which default parameters. The catalogue itself lives higher up; the scope model only sees this
// interface, so that it never depends on the manager that owns the catalogue.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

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
};

}  // namespace state
