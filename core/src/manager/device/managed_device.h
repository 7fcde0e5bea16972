#pragma once

// Logical devices. One physical device can be reached through several controllers (two plug-ins
// accept it, a composite USB device shows several HID interfaces, an extension registers a proxy):
// each is a ControllerCandidate, and the candidates of one physical device form one ManagedDevice,
// of which one candidate is active.
//
// A ManagedDevice lives in the lighting manager's device table and is read and changed only under
// that table's lock. Its controllers and its configuration have locks of their own, taken after
// the table's: a controller's lock for one call, the configuration's for one operation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interface/controller.h"
#include "interface/geometry.h"
#include "interface/identity.h"
#include "manager/scope/config.h"
#include "manager/device/device_runner.h"
#include "manager/device/switching.h"
#include "manager/scope/effect_catalog_probe.h"
#include "util/synchronized.h"

namespace manager {

// Where a controller came from.
enum class CandidateOrigin : std::uint8_t {
  Inventory = 0,  // scanned serial ports and HID devices, and controller recovery
  Network = 1,    // network discovery
  Extension = 2,  // a device registered by an extension
};

// A device's live configuration behind its own lock (the configuration lock).
using SharedDeviceConfig = std::shared_ptr<util::Synchronized<config::DeviceConfig>>;

inline constexpr std::string_view device_config_lock_name = "Device config lock";

// One controller that reaches a logical device, with the facts read from it once, when it was
// added; they are never refreshed.
struct ControllerCandidate {
  interface::SharedController controller;
  std::string controller_port;  // its key in ManagedDevice::candidates
  std::string presence_key;     // how a scan recognises this controller's interface as bound
  std::string device_path;      // trimmed; the controller port when the controller reports none
  std::string device_path_key;  // equal keys: the same physical device
  std::string controller_id;
  interface::DeviceIdentity identity;
  std::string plugin_id;
  std::uint64_t discovery_order = 0;  // unique, larger for later candidates
  CandidateOrigin origin = CandidateOrigin::Inventory;

  // Shares the controller and reads its facts and its outputs, under its lock. Fails only when the
  // controller breaks its contract and throws (the lock's poisoned error).
  static std::expected<std::pair<ControllerCandidate, std::vector<interface::OutputPortDefinition>>, std::string>
  from_controller(std::unique_ptr<interface::Controller> controller, CandidateOrigin origin,
                  std::uint64_t discovery_order);
};

using CandidateMap = std::unordered_map<std::string, ControllerCandidate>;

// One logical device.
struct ManagedDevice {
  std::string port;             // its key in the device table; never changes
  std::string device_path;      // the active candidate's, refreshed on every rebind
  std::string device_path_key;  // the grouping key of new controllers, refreshed on every rebind
  std::string device_id;        // the key of its device file, refreshed on every rebind
  CandidateMap candidates;      // never empty while the device is in the table
  std::string active_controller_port;  // a key of `candidates`
  std::optional<std::string> preferred_controller_id;  // none: automatic choice
  SharedDeviceConfig config;
  SharedFrameRate device_fps;                   // last measured frame rate
  std::optional<DeviceRunner> runner;           // the render thread while one runs
  std::vector<std::string> conflict_processes;  // running processes that conflict with the device
  SwitchSender switch_tx;                        // the runner reports effect switches here
  std::optional<SwitchReceiver> switch_rx;       // taken by the effect-switch wait, one at a time
  SharedTransitionSkips transition_skips;        // targets whose next change shows without a fade
  bool conflict_warning_ignored = false;

  // A device of one candidate, whose configuration is built from that candidate's outputs.
  static ManagedDevice create(std::string port, ControllerCandidate candidate,
                              std::vector<interface::OutputPortDefinition> outputs,
                              const state::EffectCatalogProbe& catalog);

  // The identities of all candidates, sorted byte-wise field by field, without duplicates.
  std::vector<interface::DeviceIdentity> identities() const;

  // The active candidate. A device without one breaks the table's invariant: the program stops
  // with "active controller candidate missing".
  const ControllerCandidate& active_candidate() const;

  // The active candidate's controller id; empty when there is no active candidate.
  std::string active_controller_id() const;

  // Reconciles the configuration with the active controller's current outputs. The controller's
  // lock and the configuration lock are never held together. Fails only on a poisoned lock.
  std::expected<void, std::string> sync_config_with_active_outputs(const state::EffectCatalogProbe& catalog);
};

// The controller port of the candidate that should be active: among those whose controller id is
// the preferred one when there are any, else among all, the best ranked (non-extension before
// extension, then the smaller discovery order). Empty for an empty map.
std::string resolve_candidate_port(const CandidateMap& candidates, const std::optional<std::string>& preferred);

}  // namespace manager
