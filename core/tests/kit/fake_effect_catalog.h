#pragma once

// An effect catalogue for the scope-model tests: effects are added and removed at will, and every
// question is counted. It answers knows_effect through the interface's own fallback.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/scope/effect_catalog_probe.h"

namespace test_support {

class FakeEffectCatalog : public state::EffectCatalogProbe {
 public:
  FakeEffectCatalog& add(std::string id, nlohmann::json defaults = nlohmann::json::object()) {
    effects_[std::move(id)] = std::move(defaults);
    return *this;
  }
  void remove(std::string_view id) {
    if (const auto found = effects_.find(id); found != effects_.end()) effects_.erase(found);
  }

  std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) const override {
    ++questions;
    const auto found = effects_.find(effect_id);
    if (found == effects_.end()) return std::nullopt;
    return found->second;
  }

  mutable int questions = 0;

 private:
  std::map<std::string, nlohmann::json, std::less<>> effects_;
};

}  // namespace test_support
