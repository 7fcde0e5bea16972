// The settings methods of native extensions: the capture sampling limits, the
// global shortcuts, the language, the telemetry flag and the start-up progress.
// None takes a permission.

#include "extension/operations/settings.h"

#include <cstdint>
#include <optional>
#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/operations/persist.h"
#include "record/record.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

// The save of the native form: every live value, the shortcut bindings in force included.
void save_core_settings(const NativeExtensionHost &host) {
  // Without a lighting state nothing is saved and no error is reported, so the calling setter
  // still replies success.
  if (host.lighting) {
    extension_ops::save_core_settings(*host.lighting, extension_ops::Binding::Native, host.shortcuts.get());
  }
}

// The argument object is ignored; the setters below reply with this same JSON.
MethodResult capture_config_json(NativeExtensionHost &, const json &) { return extension_ops::capture_config_json(); }

// Refused while locked before the arguments are looked at.
MethodResult set_capture_max_pixels(NativeExtensionHost &host, const json &args) {
  if (extension_ops::capture_sampling_locked()) {
    return std::unexpected(std::string(extension_ops::CAPTURE_MAX_PIXELS_LOCKED));
  }
  // A missing key and an unreadable value both reply "missing max_pixels".
  const auto pixels = args::optional_u64_any(args, {"max_pixels", "maxPixels"});
  if (!pixels) return std::unexpected(std::string("missing max_pixels"));
  // store_capture_max_pixels may refuse the value; its error is replied and nothing is saved.
  if (auto stored = extension_ops::store_capture_max_pixels(*pixels); !stored) {
    return std::unexpected(std::move(stored).error());
  }
  // The save follows the store so the persisted settings hold the new value; the reply is the
  // whole capture configuration, not just the stored number.
  save_core_settings(host);
  return extension_ops::capture_config_json();
}

MethodResult set_capture_fps(NativeExtensionHost &host, const json &args) {
  if (extension_ops::capture_sampling_locked()) return std::unexpected(std::string(extension_ops::CAPTURE_FPS_LOCKED));
  // Only the key "fps" is read; there is no second spelling.
  const auto fps = args::optional_u64_any(args, {"fps"});
  if (!fps) return std::unexpected(std::string("missing fps"));
  if (auto stored = extension_ops::store_capture_fps(*fps); !stored) return std::unexpected(std::move(stored).error());
  save_core_settings(host);
  return extension_ops::capture_config_json();
}

// A known name selects the platform's one method: nothing is stored, the core settings are saved.
MethodResult set_capture_method(NativeExtensionHost &host, const json &args) {
  auto method = args::string_field(args, "method");
  if (!method) return std::unexpected(std::move(method).error());
  // Unlike the two setters above, no sampling lock is checked before the name is validated.
  if (!extension_ops::is_known_capture_method(*method)) return std::unexpected("unknown capture method: " + *method);
  save_core_settings(host);
  return extension_ops::capture_config_json();
}

MethodResult get_capture_max_pixels(NativeExtensionHost &, const json &) { return extension_ops::capture_max_pixels(); }

MethodResult get_capture_fps(NativeExtensionHost &, const json &) { return extension_ops::capture_fps(); }

MethodResult get_capture_method(NativeExtensionHost &, const json &) {
  return std::string(extension_ops::capture_method_name());
}

MethodResult get_shortcuts_config(NativeExtensionHost &host, const json &) {
  // The reply is the current shortcut snapshot, converted to JSON.
  return record::to_value(extension_ops::shortcuts_snapshot(host.shortcuts));
}

// The configuration is the member "config" when there is one, whatever it holds, else the whole
// argument object.
MethodResult set_shortcuts_config(NativeExtensionHost &host, const json &args) {
  const json *config = args::member(args, "config");
  auto read = extension_ops::read_shortcuts_config(config != nullptr ? *config : args);
  if (!read) return std::unexpected(std::move(read).error());
  // The reply is what apply_shortcuts_config returns, not the request, and the save happens only
  // after both the read and the apply succeed.
  auto applied = extension_ops::apply_shortcuts_config(host.shortcuts, *read);
  if (!applied) return std::unexpected(std::move(applied).error());
  save_core_settings(host);
  return record::to_value(*applied);
}

MethodResult set_locale(NativeExtensionHost &host, const json &args) {
  auto locale = args::string_field(args, "locale");
  if (!locale) return std::unexpected(std::move(locale).error());
  // The locale goes out through the broadcaster; no core-settings save follows it, unlike the
  // other setters.
  if (auto sent = extension_ops::set_locale(host.broadcaster, *locale); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return nullptr;
}

MethodResult get_telemetry_enabled(NativeExtensionHost &, const json &) { return extension_ops::telemetry_enabled(); }

MethodResult get_startup_status(NativeExtensionHost &host, const json &) {
  // Reading the start-up status can fail; its error is then replied unchanged.
  auto status = extension_ops::startup_status(host.startup);
  if (!status) return std::unexpected(std::move(status).error());
  return record::to_value(*status);
}

}  // namespace

void add_settings_methods(MethodTable &table) {
  // "get_capture_config" is served by capture_config_json, the same function whose JSON the
  // setters reply.
  table.add("get_capture_config", {nullptr, &capture_config_json});
  table.add("get_capture_max_pixels", {nullptr, &get_capture_max_pixels});
  table.add("set_capture_max_pixels", {nullptr, &set_capture_max_pixels});
  table.add("get_capture_fps", {nullptr, &get_capture_fps});
  table.add("set_capture_fps", {nullptr, &set_capture_fps});
  table.add("get_capture_method", {nullptr, &get_capture_method});
  table.add("set_capture_method", {nullptr, &set_capture_method});
  table.add("get_shortcuts_config", {nullptr, &get_shortcuts_config});
  table.add("set_shortcuts_config", {nullptr, &set_shortcuts_config});
  table.add("set_locale", {nullptr, &set_locale});
  table.add("get_telemetry_enabled", {nullptr, &get_telemetry_enabled});
  table.add("get_startup_status", {nullptr, &get_startup_status});
}

}  // namespace plugin::extension::native::methods
