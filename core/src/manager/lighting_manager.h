#pragma once

// The lighting manager: the one object through which the rest of the service reads and changes
// devices. So far it holds the device table, the index of stored device files and the effect
// catalogue it asks; the runners, LED locks, linked control and the rest join it with their
// subsystems.
//
// Lock order, for every operation of the manager: the device table, then the device-file index,
// then one device's configuration, then one controller (for a single call). No operation takes a
// lock that comes earlier in this list while it holds a later one.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "manager/store/device_store.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/device/managed_device.h"
#include "manager/store/persisted.h"
#include "util/synchronized.h"

namespace manager {

// Every logical device under its port.
using DeviceTable = std::unordered_map<std::string, ManagedDevice>;

class LightingManager {
  struct Token {
    explicit Token() = default;
  };

 public:
  // A manager for the profile directory `config_dir`, with every stored device file preloaded; a
  // "devices" directory that cannot be read leaves the index empty (with a warning).
  static std::shared_ptr<LightingManager> new_with_paths(std::filesystem::path config_dir,
                                                         std::filesystem::path shared_config_dir,
                                                         std::shared_ptr<const state::EffectCatalogProbe> catalog);

  LightingManager(Token, std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
                  std::shared_ptr<const state::EffectCatalogProbe> catalog);
  LightingManager(const LightingManager&) = delete;
  LightingManager& operator=(const LightingManager&) = delete;

  // The device id of the device at the port with the file image of its live configuration, or
  // "Device not found".
  std::expected<std::pair<std::string, persisted::PersistedDeviceConfig>, std::string> export_persisted_device_config(
      std::string_view port) const;

  const std::filesystem::path config_dir;         // the profile directory; device files live under it
  const std::filesystem::path shared_config_dir;  // the application's shared configuration directory
  const std::shared_ptr<const state::EffectCatalogProbe> catalog;
  const std::shared_ptr<util::Synchronized<DeviceTable>> devices;
  util::Synchronized<store::DeviceConfigIndex> device_config_index;
};

}  // namespace manager
