#pragma once

// A compiled-in effect for inventory::ScopedCompiledEffects, declaring slider parameters, so that
// tests can reach the effect parameter sanitiser without a plug-in on disk. Its instances are
// FakeEffects sharing one record, so a test can tell how they behave and what they did.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/effect_param.h"
#include "kit/fake_effect.h"
#include "manager/inventory/effect_catalog.h"

namespace test_support {

inline inventory::EffectMetadata compiled_effect(
    std::string id, std::vector<std::pair<std::string, plugin::catalog::SliderParam>> sliders = {},
    std::vector<std::string> permissions = {},
    std::shared_ptr<FakeEffectRecord> record = std::make_shared<FakeEffectRecord>()) {
  std::vector<plugin::catalog::EffectParam> params;
  for (auto& [key, slider] : sliders) {
    plugin::catalog::EffectParam param;
    param.label = key;
    param.key = std::move(key);
    param.kind = slider;
    params.push_back(std::move(param));
  }
  inventory::EffectMetadata effect;
  effect.name = id;
  effect.id = id;
  effect.params = std::make_shared<const std::vector<plugin::catalog::EffectParam>>(std::move(params));
  effect.permissions = std::move(permissions);
  effect.factory = [id = std::move(id), record = std::move(record)]()
      -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
    return std::make_unique<FakeEffect>(id, record);
  };
  return effect;
}

}  // namespace test_support
