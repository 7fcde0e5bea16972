#pragma once

// Whether a device needs its render thread. The lighting manager asks each of its demands in turn;
// a device runs while any of them answers yes.

#include <memory>
#include <string_view>

#include "manager/scope/config.h"
#include "manager/scope/effect_catalog_probe.h"

namespace manager {

// Shared by reference count and called from any thread; the caller holds the lock of `config`.
class RunnerDemand {
 public:
  virtual ~RunnerDemand() = default;
  virtual bool needs_runner(std::string_view port, const config::DeviceConfig& config) const = 0;
};

// A device needs rendering while any of its scopes is powered off (something must paint it black)
// or selects an effect the catalogue knows.
class ConfigDemand final : public RunnerDemand {
 public:
  explicit ConfigDemand(std::shared_ptr<const state::EffectCatalogProbe> catalog) : catalog_(std::move(catalog)) {}

  bool needs_runner(std::string_view port, const config::DeviceConfig& config) const override;

 private:
  std::shared_ptr<const state::EffectCatalogProbe> catalog_;
};

}  // namespace manager
