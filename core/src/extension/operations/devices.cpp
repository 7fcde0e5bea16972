/*
 * Carries out the extension device operations against the lighting manager. Each mutating call
 * runs the manager's operation, and on success saves the port's device file and announces the
 * change through a ChangeSink built from the actor. Registration builds the device info from the
 * read values and wraps it in a ProxyController fed by the binding's frame channel. It then adds
 * the controller, restores the stored config, applies the nickname and records telemetry before
 * announcing. The preview calls pass straight to the manager after bounds checks, and manager and
 * store errors come back unchanged.
 */
#include "extension/operations/devices.h"

#include <utility>

#include <fmt/format.h>

#include "extension/operations/basics.h"
#include "extension/operations/device_registration.h"
#include "extension/operations/persist.h"
#include "logging/logging.h"
#include "manager/conflict/conflict.h"
#include "manager/devices/binding.h"
#include "manager/devices/reconcile.h"
#include "manager/discovery/device_events.h"
#include "manager/discovery/discovery.h"
#include "manager/operations/device_records.h"
#include "manager/operations/scope_setters.h"
#include "manager/removal/removal.h"
#include "manager/store/device_store.h"
#include "record/record.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace extension_ops {

namespace {

// The shared steps after a change; the binding does not matter to the two used here.
ChangeSink sink_of(const DeviceActor& actor) { return ChangeSink{actor.lighting, actor.events, Binding::Lua, nullptr}; }

// Announces only; nothing is saved.
void announce(const DeviceActor& actor) { sink_of(actor).announce(); }

void save_and_announce(const DeviceActor& actor, std::string_view port) {
  sink_of(actor).save_and_announce(manager::dto::ScopeRef::device(std::string(port)));
}

// The manager's result; on success the port's file is saved and the change announced.
std::expected<void, std::string> then_save(const DeviceActor& actor, std::string_view port,
                                           std::expected<void, std::string> changed) {
  // A failed change returns its error as it is, so nothing is saved or announced.
  if (!changed) return changed;
  save_and_announce(actor, port);
  return {};
}

}  // namespace

std::expected<std::string, std::string> register_device(const DeviceActor& actor, RegistrationValues values,
                                                         Binding binding,
                                                         util::channel::Sender<plugin::extension::FrameDelivery> frames,
                                                         NicknameRefusal refusal) {
  // The nickname is taken out before the values are moved into the builder, so it can still be
  // applied once the device exists.
  auto nickname = std::move(values.nickname);
  auto info = build_proxy_device_info(std::move(values), actor.plugin_id, binding);
  if (!info) return std::unexpected(std::move(info).error());
  // The port is copied before the info is moved into the controller, because the port is the
  // call's result.
  std::string controller_port = info->controller_port;
  auto controller = std::make_unique<plugin::extension::ProxyController>(std::move(*info), std::move(frames));
  manager::LightingManager& lighting = *actor.lighting;
  // An empty result (for example a port already bound) skips every step below, but the change is
  // still announced and the port is still returned.
  const auto added = manager::add_controller(lighting, std::move(controller), manager::CandidateOrigin::Extension);
  std::optional<std::string> refused;
  if (added) {
    // The stored config is restored before the nickname is set, so a registered nickname is
    // applied over whatever the file restored.
    manager::restore_device_config(lighting, added->port, actor.events);
    if (nickname) {
      if (auto named = manager::set_device_nickname(lighting, added->port, std::string_view(*nickname)); named) {
        // The file is saved here only after a nickname was applied.
        manager::save_device_config(lighting, added->port);
      } else if (refusal == NicknameRefusal::Warn) {
        logging::warn(LOG_TARGET, "failed to apply registered device nickname",
                      {{"port", added->port}, {"err", named.error()}});
      } else {
        // With Fail the error is held until after the announce, so the device stays added and
        // announced even though the call fails.
        refused = std::move(named).error();
      }
    }
    // The device_connected event is tracked only when the device can be looked up again by its
    // port.
    if (auto device = manager::get_device(lighting, added->port)) {
      telemetry::track("device_connected", manager::discovery::device_connected_props(*device));
    }
  }
  announce(actor);
  if (refused) return std::unexpected(std::move(*refused));
  return controller_port;
}

// The acting extension's plugin id goes to the manager with the port; on a manager error nothing
// is tracked or announced.
std::expected<void, std::string> remove_extension_device(const DeviceActor& actor, std::string_view controller_port) {
  auto removed = manager::remove_extension_device(*actor.lighting, controller_port, actor.plugin_id, actor.events);
  if (!removed) return std::unexpected(std::move(removed).error());
  // The event carries the device id from the manager's result, not the controller port.
  telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(removed->device_id));
  announce(actor);
  return {};
}

std::expected<nlohmann::json, std::string> get_device_config(const manager::LightingManager& lighting,
                                                             std::string_view port) {
  auto device = manager::get_device(lighting, port);
  if (!device) return std::unexpected(std::move(device).error());
  // The file is found by the device's id, not its port; the result holds either an error for a
  // failed read or an optional that is empty when there is no file.
  auto stored = store::load_device_config(lighting.config_dir, device->id);
  if (!stored) return std::unexpected(std::move(stored).error());
  // No stored file gives a null config, not an error.
  nlohmann::json config = nullptr;
  if (*stored) {
    // A record that cannot be converted makes the exception's text the call's error.
    try {
      config = record::to_value(**stored);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  return nlohmann::json{{"config", std::move(config)}, {"deviceId", device->id}, {"port", port}};
}

std::expected<void, std::string> set_device_nickname(const DeviceActor& actor, std::string_view port,
                                                     std::optional<std::string_view> nickname) {
  return then_save(actor, port, manager::set_device_nickname(*actor.lighting, port, nickname));
}

std::expected<void, std::string> set_output_nickname(const DeviceActor& actor, std::string_view port,
                                                     std::string_view output_id,
                                                     std::optional<std::string_view> nickname) {
  return then_save(actor, port, manager::set_output_nickname(*actor.lighting, port, output_id, nickname));
}

std::expected<void, std::string> set_device_controller(const DeviceActor& actor, std::string_view port,
                                                       std::optional<std::string> controller_id) {
  return then_save(actor, port,
                   manager::set_device_controller(*actor.lighting, port, std::move(controller_id), actor.events));
}

std::expected<void, std::string> update_device_settings(const DeviceActor& actor, std::string_view port,
                                                        const nlohmann::json& settings) {
  return then_save(actor, port, manager::update_device_settings(*actor.lighting, port, settings));
}

std::expected<void, std::string> set_device_conflict_warning_ignored(const DeviceActor& actor, std::string_view port,
                                                                     bool ignored) {
  // Unlike the other setters, this one does not go through then_save; the manager gets the events
  // and nothing is saved here.
  return manager::set_device_conflict_warning_ignored(*actor.lighting, port, ignored, actor.events);
}

void scan_devices(const DeviceActor& actor) { manager::discovery::manual_scan(actor.lighting, actor.events); }

std::expected<void, std::string> update_output(const DeviceActor& actor, std::string_view controller_port,
                                               std::string_view output_id, std::uint64_t leds_count,
                                               std::optional<interface::MatrixMap> matrix) {
  // The count is bounded before the manager is called, so a count that is too large changes
  // nothing; 65537 fails with "leds_count 65537 exceeds maximum 65536".
  if (auto bounded = check_leds_count(leds_count); !bounded) return bounded;
  // The manager finds the output by controller port and plugin id and gives back the device port,
  // which is the scope that is saved.
  auto port = manager::update_output_ext_by_controller(*actor.lighting, controller_port, actor.plugin_id, output_id,
                                                       leds_count, std::move(matrix));
  if (!port) return std::unexpected(std::move(port).error());
  save_and_announce(actor, *port);
  return {};
}

std::expected<void, std::string> set_output_segments(const DeviceActor& actor, std::string_view port,
                                                     std::string_view output_id, const nlohmann::json& segments) {
  // JSON that is not a list of segment definitions fails with the reader's reason, before the
  // manager is called.
  auto read = record::from_value<std::vector<interface::SegmentDefinition>>(segments);
  if (!read) return std::unexpected("invalid segments: " + read.error());
  return then_save(actor, port, manager::set_output_segments(*actor.lighting, port, output_id, std::move(*read)));
}

std::expected<void, std::string> begin_led_edit_preview(manager::LightingManager& lighting,
                                                        const PreviewTarget& target) {
  return lighting.begin_led_edit_preview(target.port, target.output_id, target.session_id);
}

std::expected<void, std::string> update_led_edit_preview(manager::LightingManager& lighting,
                                                         const PreviewTarget& target, std::uint64_t offset,
                                                         const nlohmann::json* colors) {
  // The checks run in a fixed order: offset, presence, parse, then length. An offset of 65537
  // fails even when the colours are also missing.
  if (offset > MAX_PREVIEW_OFFSET) {
    return std::unexpected(fmt::format("offset {} exceeds maximum {}", offset, MAX_PREVIEW_OFFSET));
  }
  if (colors == nullptr) return std::unexpected(std::string("missing colors"));
  auto read = record::from_value<std::vector<interface::Color>>(*colors);
  if (!read) return std::unexpected("invalid colors: " + read.error());
  // The length is checked only after the whole array has been parsed.
  if (read->size() > MAX_PREVIEW_COLORS) {
    return std::unexpected(fmt::format("colors length {} exceeds maximum {}", read->size(), MAX_PREVIEW_COLORS));
  }
  return lighting.update_led_edit_preview(target.port, target.output_id, target.session_id, offset, std::move(*read));
}

std::expected<void, std::string> keepalive_led_edit_preview(manager::LightingManager& lighting,
                                                            const PreviewTarget& target) {
  // Goes straight to the preview session object, not to a LightingManager method.
  return lighting.led_edit_preview->keepalive_session(target.port, target.output_id, target.session_id);
}

std::expected<void, std::string> end_led_edit_preview(manager::LightingManager& lighting,
                                                      const PreviewTarget& target) {
  return lighting.end_led_edit_preview(target.port, target.output_id, target.session_id);
}

}  // namespace extension_ops
