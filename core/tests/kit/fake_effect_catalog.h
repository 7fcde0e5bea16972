#pragma once

// An effect catalogue for tests: effects are added and removed at will, and every question is
// counted. It answers knows_effect through the interface's own fallback. Its instances are
// FakeEffects: each effect id has a template record that every new instance copies its behaviour
// from, and the records of all instances made are kept, in order, for the test to look at.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/fake_effect.h"
#include "manager/scope/effect_catalog_probe.h"

namespace test_support {

class FakeEffectCatalog : public state::EffectCatalogProbe {
 public:
  FakeEffectCatalog& add(std::string id, nlohmann::json defaults = nlohmann::json::object()) {
    std::lock_guard lock(*mutex_);
    effects_[std::move(id)] = std::move(defaults);
    return *this;
  }
  void remove(std::string_view id) {
    std::lock_guard lock(*mutex_);
    if (const auto found = effects_.find(id); found != effects_.end()) effects_.erase(found);
  }

  // Render threads ask too, so every question is answered under the lock.
  std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) const override {
    std::lock_guard lock(*mutex_);
    ++questions;
    const auto found = effects_.find(effect_id);
    if (found == effects_.end()) return std::nullopt;
    return found->second;
  }

  // How new instances of the effect behave (paint, readiness); the instances copy it when made.
  FakeEffectRecord& behaviour(const std::string& id) {
    std::lock_guard lock(*mutex_);
    auto& slot = behaviours_[id];
    if (!slot) slot = std::make_shared<FakeEffectRecord>();
    return *slot;
  }
  // Creating the effect fails with this text (the effect stays known).
  void fail_creation(std::string id, std::string error) {
    std::lock_guard lock(*mutex_);
    failures_[std::move(id)] = std::move(error);
  }
  // As a disabled plug-in: unknown to every question, and creation says so.
  void disable(std::string id) {
    remove(id);
    std::lock_guard lock(*mutex_);
    disabled_.insert(std::move(id));
  }

  std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(
      std::string_view effect_id) const override {
    std::lock_guard lock(*mutex_);
    const std::string id(effect_id);
    if (disabled_.contains(id)) return std::unexpected(fmt::format("Effect plugin '{}' is disabled", id));
    if (!effects_.contains(id)) return std::unexpected(fmt::format("Effect '{}' not found", id));
    if (const auto failure = failures_.find(id); failure != failures_.end()) return std::unexpected(failure->second);
    auto record = std::make_shared<FakeEffectRecord>();
    if (const auto found = behaviours_.find(id); found != behaviours_.end() && found->second) {
      std::lock_guard behaviour_lock(found->second->mutex);
      record->paint = found->second->paint;
      record->paint_elapsed_seconds = found->second->paint_elapsed_seconds;
      record->ready_after_ticks = found->second->ready_after_ticks;
    }
    created_.emplace_back(id, record);
    return std::make_unique<FakeEffect>(id, std::move(record));
  }

  // Every instance made so far: effect id and record, oldest first.
  std::vector<std::pair<std::string, std::shared_ptr<FakeEffectRecord>>> created() const {
    std::lock_guard lock(*mutex_);
    return created_;
  }
  // The record of the latest instance of the effect; null when none was made.
  std::shared_ptr<FakeEffectRecord> last_instance(std::string_view id) const {
    std::lock_guard lock(*mutex_);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (it->first == id) return it->second;
    }
    return nullptr;
  }

  mutable int questions = 0;

 private:
  std::map<std::string, nlohmann::json, std::less<>> effects_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();  // shared, so the catalogue stays assignable
  std::map<std::string, std::shared_ptr<FakeEffectRecord>, std::less<>> behaviours_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::set<std::string, std::less<>> disabled_;
  mutable std::vector<std::pair<std::string, std::shared_ptr<FakeEffectRecord>>> created_;
};

}  // namespace test_support
