/*
 * Builds controller candidates and logical devices, and picks the active candidate.
 * from_controller reads a controller's facts once, under its lock, and wraps it for sharing.
 * create turns one candidate into a device with a fresh configuration, frame-rate slot, switch
 * channel and skip set. resolve_candidate_port ranks candidates to choose the port that
 * active_controller_port should name; active_candidate and sync_config_with_active_outputs look
 * that port up in the map.
 */
#include "manager/device/managed_device.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "logging/logging.h"
#include "logging/panic.h"
#include "util/try.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::device";

// Non-extension candidates first, then the earlier discovered.
bool ranks_before(const ControllerCandidate& a, const ControllerCandidate& b) {
  const bool a_extension = a.origin == CandidateOrigin::Extension;
  const bool b_extension = b.origin == CandidateOrigin::Extension;
  // Tuples compare false before true. An Inventory candidate of order 7 ranks before an Extension
  // candidate of order 2, and two non-extension candidates fall back to discovery order.
  return std::tie(a_extension, a.discovery_order) < std::tie(b_extension, b.discovery_order);
}

}  // namespace

std::expected<std::pair<ControllerCandidate, std::vector<interface::OutputPortDefinition>>, std::string>
ControllerCandidate::from_controller(std::unique_ptr<interface::Controller> controller, CandidateOrigin origin,
                                     std::uint64_t discovery_order) {
  auto shared = interface::make_shared_controller(std::move(controller));
  auto read = shared->with_lock([&](std::unique_ptr<interface::Controller>& c) {
    ControllerCandidate candidate;
    candidate.controller_port = c->controller_port();
    candidate.presence_key = interface::controller_presence_key(candidate.controller_port);
    const std::string reported_path = c->device_path();
    const std::string_view trimmed = interface::trim_white_space(reported_path);
    // A path of only blanks, such as "  ", falls back to the controller port, so the grouping key
    // comes from the port and not from an empty path.
    candidate.device_path = trimmed.empty() ? candidate.controller_port : std::string(trimmed);
    candidate.device_path_key = interface::device_path_match_key(candidate.device_path);
    candidate.controller_id = c->controller_id();
    candidate.identity = c->identity();
    candidate.plugin_id = c->plugin_id();
    candidate.discovery_order = discovery_order;
    candidate.origin = origin;
    return std::pair(std::move(candidate), c->outputs());
  });
  // A poisoned lock fails the whole read.
  if (!read) return std::unexpected(std::move(read).error());
  // The shared handle is stored only after the lambda returns, once the controller lock is
  // released.
  read->first.controller = std::move(shared);
  return read;
}

ManagedDevice ManagedDevice::create(std::string port, ControllerCandidate candidate,
                                    std::vector<interface::OutputPortDefinition> outputs,
                                    const state::EffectCatalogProbe& catalog) {
  ManagedDevice device;
  device.port = std::move(port);
  device.device_path = candidate.device_path;
  device.device_path_key = candidate.device_path_key;
  device.device_id = interface::build_device_identity(candidate.identity.manufacturer, candidate.identity.model,
                                                      candidate.identity.serial_id);
  device.active_controller_port = candidate.controller_port;
  device.config = std::make_shared<util::Synchronized<config::DeviceConfig>>(
      std::string(device_config_lock_name), config::DeviceConfig::from_output_defs(catalog, std::move(outputs)));
  device.device_fps = std::make_shared<util::Synchronized<double>>("Device fps lock", 0.0);
  auto [switch_tx, switch_rx] = util::channel::unbounded<SwitchEvent>();
  device.switch_tx = std::move(switch_tx);
  device.switch_rx = std::move(switch_rx);
  device.transition_skips = make_transition_skips();
  // The map key equals active_controller_port, so active_candidate finds this candidate.
  std::string key = candidate.controller_port;
  device.candidates.emplace(std::move(key), std::move(candidate));
  return device;
}

std::vector<interface::DeviceIdentity> ManagedDevice::identities() const {
  std::set<interface::DeviceIdentity> distinct;
  // The set drops candidates that report the same identity and orders the rest.
  for (const auto& [port, candidate] : candidates) distinct.insert(candidate.identity);
  return {distinct.begin(), distinct.end()};
}

const ControllerCandidate& ManagedDevice::active_candidate() const {
  const auto found = candidates.find(active_controller_port);
  if (found == candidates.end()) {
    logging::error(LOG_TARGET, "active controller candidate missing", {{"port", port}});
    corvane::panic("active controller candidate missing");
  }
  return found->second;
}

std::string ManagedDevice::active_controller_id() const {
  const auto found = candidates.find(active_controller_port);
  // Unlike active_candidate, a missing entry gives an empty id instead of stopping the program.
  return found == candidates.end() ? std::string() : found->second.controller_id;
}

std::expected<void, std::string> ManagedDevice::sync_config_with_active_outputs(
    const state::EffectCatalogProbe& catalog) {
  // TRY returns the lock's error early. The controller lock is released when the lambda returns,
  // before the configuration lock is taken.
  auto outputs = TRY(active_candidate().controller->with_lock(
      [](std::unique_ptr<interface::Controller>& controller) { return controller->outputs(); }));
  return config->with_lock([&](config::DeviceConfig& device_config) {
    device_config.sync_with_output_defs(catalog, std::move(outputs));
  });
}

std::string resolve_candidate_port(const CandidateMap& candidates, const std::optional<std::string>& preferred) {
  const ControllerCandidate* best = nullptr;
  const ControllerCandidate* best_preferred = nullptr;
  // One pass keeps two winners: the best of all candidates and the best among those with the
  // preferred id.
  for (const auto& [port, candidate] : candidates) {
    // While discovery orders differ the ranking is total, so the map's iteration order does not
    // change the result.
    if (best == nullptr || ranks_before(candidate, *best)) best = &candidate;
    if (preferred && candidate.controller_id == *preferred &&
        (best_preferred == nullptr || ranks_before(candidate, *best_preferred))) {
      best_preferred = &candidate;
    }
  }
  // With preferred "x", an Extension candidate with id "x" wins over an Inventory candidate with
  // id "y", even though the second ranks better. When no candidate carries "x", the overall best
  // is returned.
  if (best_preferred != nullptr) return best_preferred->controller_port;
  return best != nullptr ? best->controller_port : std::string();
}

}  // namespace manager
