#pragma once

// An effect plug-in's own manifest sections: "category", "icon" and the validated "params".

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/catalog/effect_param.h"

namespace plugin::catalog {

struct EffectSection {
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::vector<EffectParam> params;
};

// "Invalid manifest JSON: ..." for a reader fault, else the first parameter check's own message.
std::expected<EffectSection, std::string> read_effect_section(std::string_view manifest_text);

// A parameter's declared default as JSON: numbers always as floating-point JSON numbers.
nlohmann::json default_value_json(const EffectParam& param);
// One member per parameter key (a later declaration of a key wins), in key order.
nlohmann::json default_params_json(std::span<const EffectParam> params);

}  // namespace plugin::catalog
