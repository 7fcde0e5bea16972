// The settings methods of native extensions: the capture sampling limits, the
// global shortcuts, the language, the telemetry flag and the start-up progress.
// None takes a permission.

#include "extension/operations/settings.h"

#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "record/record.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

MethodResult capture_config_json(NativeExtensionHost &, const json &) { return extension_ops::capture_config_json(); }

MethodResult get_capture_max_pixels(NativeExtensionHost &, const json &) { return extension_ops::capture_max_pixels(); }

MethodResult get_capture_fps(NativeExtensionHost &, const json &) { return extension_ops::capture_fps(); }

MethodResult get_capture_method(NativeExtensionHost &, const json &) {
  return std::string(extension_ops::capture_method_name());
}

MethodResult get_shortcuts_config(NativeExtensionHost &host, const json &) {
  return record::to_value(extension_ops::shortcuts_snapshot(host.shortcuts));
}

MethodResult set_locale(NativeExtensionHost &host, const json &args) {
  auto locale = args::string_field(args, "locale");
  if (!locale) return std::unexpected(std::move(locale).error());
  if (auto sent = extension_ops::set_locale(host.broadcaster, *locale); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return nullptr;
}

MethodResult get_telemetry_enabled(NativeExtensionHost &, const json &) { return extension_ops::telemetry_enabled(); }

MethodResult get_startup_status(NativeExtensionHost &host, const json &) {
  auto status = extension_ops::startup_status(host.startup);
  if (!status) return std::unexpected(std::move(status).error());
  return record::to_value(*status);
}

}  // namespace

void add_settings_methods(MethodTable &table) {
  table.add("get_capture_config", {nullptr, &capture_config_json});
  table.add("get_capture_max_pixels", {nullptr, &get_capture_max_pixels});
  table.add("get_capture_fps", {nullptr, &get_capture_fps});
  table.add("get_capture_method", {nullptr, &get_capture_method});
  table.add("get_shortcuts_config", {nullptr, &get_shortcuts_config});
  table.add("set_locale", {nullptr, &set_locale});
  table.add("get_telemetry_enabled", {nullptr, &get_telemetry_enabled});
  table.add("get_startup_status", {nullptr, &get_startup_status});
}

}  // namespace plugin::extension::native::methods
