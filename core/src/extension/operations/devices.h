#pragma once

// The binding-neutral part of the extension device operations: registering and removing an
// extension's own devices, reading the device list and a device's stored file, the per-device
// settings, the output layout and the LED edit preview. Each binding reads its arguments in its
// own way and calls these; every change is saved to the device file and announced with
// "devices-changed" here, so both bindings behave alike.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event/event_broadcaster.h"
#include "extension/extension_manager.h"
#include "extension/operations/device_registration.h"
#include "extension/proxy_controller.h"
#include "interface/geometry.h"
#include "manager/lighting_manager.h"

namespace extension_ops {

// The extension that acts and the services its device operations use.
struct DeviceActor {
  std::string_view plugin_id;
  const std::shared_ptr<manager::LightingManager>& lighting;
  const event::SharedEventBroadcaster& events;
};

// What a registration does when its nickname is refused.
enum class NicknameRefusal : std::uint8_t {
  Warn,  // logs "failed to apply registered device nickname" and goes on
  Fail,  // announces the device as usual, then fails the call with the nickname's error
};

// Adds the device a binding read (its defaults filled in by the binding's rules, for the acting
// extension) under a ProxyController whose frames go to `frames`; a device that cannot be built
// fails with the builder's text and adds nothing. A controller port that is already bound adds
// nothing; otherwise the device is restored from its file, gets the nickname of the values and is
// recorded as "device_connected". "devices-changed" follows either way. Gives the controller port.
std::expected<std::string, std::string> register_device(const DeviceActor& actor, RegistrationValues values,
                                                         Binding binding,
                                                         util::channel::Sender<plugin::extension::FrameDelivery> frames,
                                                         NicknameRefusal refusal);

// Removes one of the extension's own devices by its controller port; records
// "device_disconnected" and announces the change.
std::expected<void, std::string> remove_extension_device(const DeviceActor& actor, std::string_view controller_port);

// {"config": the device file on disk or null, "deviceId", "port"}; the store's error for a file that
// cannot be read or parsed; "Device not found".
std::expected<nlohmann::json, std::string> get_device_config(const manager::LightingManager& lighting,
                                                             std::string_view port);

// The settings: the manager's operation, then the device file is saved and the change announced.
std::expected<void, std::string> set_device_nickname(const DeviceActor& actor, std::string_view port,
                                                     std::optional<std::string_view> nickname);
std::expected<void, std::string> set_output_nickname(const DeviceActor& actor, std::string_view port,
                                                     std::string_view output_id,
                                                     std::optional<std::string_view> nickname);
std::expected<void, std::string> set_device_controller(const DeviceActor& actor, std::string_view port,
                                                       std::optional<std::string> controller_id);
std::expected<void, std::string> update_device_settings(const DeviceActor& actor, std::string_view port,
                                                        const nlohmann::json& settings);
// Announces by itself; nothing is saved.
std::expected<void, std::string> set_device_conflict_warning_ignored(const DeviceActor& actor, std::string_view port,
                                                                     bool ignored);
// The manual rescan, on the caller's thread.
void scan_devices(const DeviceActor& actor);

// The LED count (and the matrix, when given) of an output of one of the extension's own devices by
// its controller port; counts above the extension bound are refused before anything changes.
std::expected<void, std::string> update_output(const DeviceActor& actor, std::string_view controller_port,
                                               std::string_view output_id, std::uint64_t leds_count,
                                               std::optional<interface::MatrixMap> matrix);
// The segments as JSON: "invalid segments: <reason>" unless an array of segment definitions.
std::expected<void, std::string> set_output_segments(const DeviceActor& actor, std::string_view port,
                                                     std::string_view output_id, const nlohmann::json& segments);

// LED edit previews.
inline constexpr std::uint64_t MAX_PREVIEW_OFFSET = 65536;
inline constexpr std::size_t MAX_PREVIEW_COLORS = 65536;

struct PreviewTarget {
  std::string port;
  std::string output_id;
  std::string session_id;
};

std::expected<void, std::string> begin_led_edit_preview(manager::LightingManager& lighting,
                                                        const PreviewTarget& target);
// "offset <n> exceeds maximum 65536"; "missing colors" (no colours given); "invalid colors:
// <reason>"; "colors length <n> exceeds maximum 65536"; in this order, then the manager.
std::expected<void, std::string> update_led_edit_preview(manager::LightingManager& lighting,
                                                         const PreviewTarget& target, std::uint64_t offset,
                                                         const nlohmann::json* colors);
std::expected<void, std::string> keepalive_led_edit_preview(manager::LightingManager& lighting,
                                                            const PreviewTarget& target);
std::expected<void, std::string> end_led_edit_preview(manager::LightingManager& lighting,
                                                      const PreviewTarget& target);

}  // namespace extension_ops
