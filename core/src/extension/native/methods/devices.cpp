// The device methods of native extensions: the device list and one device, the stored device file,
// the manual rescan, nicknames, the preferred controller, the conflict warning, controller
// settings, output layouts, devices the extension registers itself, and LED edit previews. Each
// reads its JSON arguments and hands over to the binding-neutral device operations.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/scope.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/operations/device_registration.h"
#include "extension/operations/devices.h"
#include "manager/operations/device_records.h"
#include "record/record.h"

namespace plugin::extension::native::methods {

namespace {

using extension_ops::KeyRule;
using nlohmann::json;

// Built afresh for each call from the host's id, lighting manager and broadcaster; the actor keeps
// no state between calls.
extension_ops::DeviceActor actor_of(const NativeExtensionHost& host) {
  return {host.plugin_id, host.lighting, host.broadcaster};
}

// Turns a void result into the JSON null reply, or passes its failure text through unchanged.
MethodResult done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return nullptr;
}

// Unlike `args::string_field` this never fails: an absent key and a non-string value both give
// nullopt.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = args::member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A nickname member: a string sets it, anything else clears it.
std::optional<std::string_view> nickname_member(const json& args) {
  // The view points into the string held by `args`, so it is valid only while `args` lives; each
  // caller passes it straight into the operation.
  const json* value = args::member(args, "nickname");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// "port", or "controller_port" when "port" is not a string; a failure names "controller_port".
std::expected<std::string, std::string> controller_port_arg(const json& args) {
  if (auto port = string_member(args, "port")) return std::move(*port);
  return args::string_field(args, "controller_port");
}

// ---- reading a registration ----

std::vector<std::string> process_names(const json* value) {
  // A single string gives one name, and an array keeps only its string elements, so ["a", 3, "b"]
  // gives ["a", "b"]; absent or any other type gives an empty list.
  std::vector<std::string> names;
  if (value == nullptr) return names;
  if (value->is_string()) {
    names.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const json& element : *value) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
  }
  return names;
}

// Walks the shared `OUTPUT_KEYS` table, and each row's native rule decides how its key is read.
// Absent or ill-typed keys leave their field at its default, and keys not in the table are
// ignored.
extension_ops::OutputValues read_output(const json& object) {
  using extension_ops::OutputKey;
  extension_ops::OutputValues out;
  for (const auto& row : extension_ops::OUTPUT_KEYS) {
    const json* value = args::member(object, row.key);
    switch (row.native) {
      case KeyRule::Text:
        if (auto* slot = text_slot(out, row.field)) *slot = string_member(object, row.key);
        break;
      case KeyRule::NonNegativeInteger: {
        // The same count is stored in whichever of the three fields the row names.
        const auto count = args::optional_u64_any(object, {row.key});
        if (row.field == OutputKey::LedsCount) out.leds_count = count;
        if (row.field == OutputKey::MinTotalLeds) out.min_total_leds = count;
        if (row.field == OutputKey::MaxTotalLeds) out.max_total_leds = count;
        break;
      }
      case KeyRule::OutputTypeNative:
        if (value != nullptr && value->is_string()) {
          out.output_type = extension_ops::output_type_by_name(value->get_ref<const std::string&>(), row.native);
        }
        break;
      case KeyRule::JsonTrue:
        // Only a JSON boolean true sets it; "true", 1 or an absent key give false.
        out.editable = value != nullptr && value->is_boolean() && value->get<bool>();
        break;
      case KeyRule::IntegerList:
        if (value != nullptr && value->is_array()) {
          std::vector<std::uint64_t> counts;
          for (const json& element : *value) {
            // Elements that are not non-negative integers are skipped, so [30, -1, "60", 60] keeps
            // [30, 60]; an empty array still sets an empty list, while a non-array leaves the
            // field unset.
            if (args::is_non_negative_integer(element)) counts.push_back(element.get<std::uint64_t>());
          }
          out.allowed_total_leds = std::move(counts);
        }
        break;
      case KeyRule::NativeMatrix:
        // An invalid matrix becomes none, the same as when the key is absent.
        if (value != nullptr) out.matrix = matrix_from_json(*value);
        break;
      default:
        break;
    }
  }
  return out;
}

// Walks `DEVICE_KEYS` in the table's order. Only a RequiredText row can fail; its error returns at
// once and drops everything read so far, and its value always goes to `controller_port`, whatever
// field the row names.
std::expected<extension_ops::RegistrationValues, std::string> read_registration(const json& args) {
  extension_ops::RegistrationValues values;
  for (const auto& row : extension_ops::DEVICE_KEYS) {
    const json* value = args::member(args, row.key);
    switch (row.native) {
      case KeyRule::RequiredText: {
        auto port = args::string_field(args, row.key);
        if (!port) return std::unexpected(std::move(port).error());
        values.controller_port = std::move(*port);
        break;
      }
      case KeyRule::Text:
        if (auto* slot = text_slot(values, row.field)) *slot = string_member(args, row.key);
        break;
      case KeyRule::TextOrEmpty:
        // Absent leaves the slot as it was, while a present non-string value gives an empty
        // string.
        if (auto* slot = text_slot(values, row.field); slot != nullptr && value != nullptr) {
          *slot = value->is_string() ? value->get<std::string>() : std::string();
        }
        break;
      case KeyRule::TrimmedText:
        if (auto* slot = text_slot(values, row.field)) {
          *slot = extension_ops::normalize_optional_text(string_member(args, row.key));
        }
        break;
      case KeyRule::DeviceTypeLoose:
        if (value != nullptr && value->is_string()) {
          values.device_type = extension_ops::device_type_by_name(value->get_ref<const std::string&>(), row.native);
        }
        break;
      case KeyRule::ProcessesKept:
        // Runs even when the key is absent, because `process_names` then yields an empty list.
        values.conflicting_processes = extension_ops::normalize_process_names(process_names(value), row.native);
        break;
      case KeyRule::OutputArray:
        if (value != nullptr && value->is_array()) {
          // Each array element is read as one output in the array's order; a non-array value adds
          // none.
          for (const json& element : *value) values.outputs.push_back(read_output(element));
        }
        break;
      default:
        break;
    }
  }
  return values;
}

// ---- the methods ----

MethodResult get_devices(NativeExtensionHost& host, const json&) {
  return record::to_value(manager::get_devices(*host.lighting));
}

// The port is checked first, then a failed lookup returns its own text.
MethodResult get_device(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  auto device = manager::get_device(*host.lighting, *port);
  if (!device) return std::unexpected(std::move(device).error());
  return record::to_value(*device);
}

MethodResult get_device_config(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  return extension_ops::get_device_config(*host.lighting, *port);
}

MethodResult scan_devices(NativeExtensionHost& host, const json&) {
  extension_ops::scan_devices(actor_of(host));
  return nullptr;
}

MethodResult set_device_nickname(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  // A missing or non-string nickname passes nullopt, which the operation takes as a clear.
  return done(extension_ops::set_device_nickname(actor_of(host), *port, nickname_member(args)));
}

MethodResult set_output_nickname(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  // Either spelling is accepted, and the error text comes from `string_field_any`.
  auto output_id = args::string_field_any(args, "output_id", "outputId");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  return done(extension_ops::set_output_nickname(actor_of(host), *port, *output_id, nickname_member(args)));
}

MethodResult set_device_controller(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  // A missing controller id passes nullopt and is not an error.
  return done(extension_ops::set_device_controller(actor_of(host), *port,
                                                   args::optional_string_any(args, {"controller_id", "controllerId"})));
}

MethodResult set_device_conflict_warning_ignored(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  // The port is checked first, so a call lacking both reports only the port.
  auto ignored = args::bool_field(args, "ignored");
  if (!ignored) return std::unexpected(std::move(ignored).error());
  return done(extension_ops::set_device_conflict_warning_ignored(actor_of(host), *port, *ignored));
}

MethodResult update_device_settings(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  const json* settings = args::member(args, "settings");
  // A missing "settings" key updates with an empty object.
  return done(
      extension_ops::update_device_settings(actor_of(host), *port, settings != nullptr ? *settings : json::object()));
}

// A "count" that `optional_u64_any` accepts wins. Otherwise "leds_count" is required and its error
// is the one reported, so {"count": 5, "leds_count": 9} sets 5, while {"leds_count": 9} sets 9.
MethodResult set_output_leds_count(NativeExtensionHost& host, const json& args) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(std::move(port).error());
  auto output_id = args::string_field(args, "output_id");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  auto count = args::optional_u64_any(args, {"count"});
  if (!count) {
    auto leds_count = args::usize_field(args, "leds_count");
    if (!leds_count) return std::unexpected(std::move(leds_count).error());
    count = *leds_count;
  }
  // No matrix is passed, so only the count is updated.
  return done(extension_ops::update_output(actor_of(host), *port, *output_id, *count, std::nullopt));
}

MethodResult update_output(NativeExtensionHost& host, const json& args) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(std::move(port).error());
  auto output_id = args::string_field(args, "output_id");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  auto count = args::usize_field(args, "leds_count");
  if (!count) return std::unexpected(std::move(count).error());
  const json* matrix = args::member(args, "matrix");
  // Here "leds_count" is required and has no "count" alias; a matrix that `matrix_from_json`
  // rejects passes as nullopt, just like an absent one.
  return done(extension_ops::update_output(actor_of(host), *port, *output_id, *count,
                                           matrix != nullptr ? matrix_from_json(*matrix) : std::nullopt));
}

MethodResult set_output_segments(NativeExtensionHost& host, const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  auto output_id = args::string_field_any(args, "output_id", "outputId");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  const json* segments = args::member(args, "segments");
  // A missing "segments" key passes an empty array.
  return done(extension_ops::set_output_segments(actor_of(host), *port, *output_id,
                                                 segments != nullptr ? *segments : json::array()));
}

// The extension's own frame sender and the native binding go to the registration, and a refused
// nickname fails the whole call; the reply is the new port as a JSON string.
MethodResult register_device(NativeExtensionHost& host, const json& args) {
  auto values = read_registration(args);
  if (!values) return std::unexpected(std::move(values).error());
  auto port = extension_ops::register_device(actor_of(host), std::move(*values), extension_ops::Binding::Native,
                                             host.frame_tx, extension_ops::NicknameRefusal::Fail);
  if (!port) return std::unexpected(std::move(port).error());
  return json(std::move(*port));
}

MethodResult remove_extension_device(NativeExtensionHost& host, const json& args) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(std::move(port).error());
  return done(extension_ops::remove_extension_device(actor_of(host), *port));
}

// The port, output id and session id are all required and checked in that order, so the first one
// missing is the error reported.
std::expected<extension_ops::PreviewTarget, std::string> preview_target(const json& args) {
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  auto output_id = args::string_field_any(args, "output_id", "outputId");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  auto session_id = args::string_field_any(args, "session_id", "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id).error());
  return extension_ops::PreviewTarget{std::move(*port), std::move(*output_id), std::move(*session_id)};
}

MethodResult begin_led_edit_preview(NativeExtensionHost& host, const json& args) {
  auto target = preview_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  return done(extension_ops::begin_led_edit_preview(*host.lighting, *target));
}

MethodResult update_led_edit_preview(NativeExtensionHost& host, const json& args) {
  auto target = preview_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  // The offset defaults to 0, and "colors" is passed as null when absent, leaving the operation to
  // decide what that means.
  const std::uint64_t offset = args::optional_u64_any(args, {"offset"}).value_or(0);
  return done(extension_ops::update_led_edit_preview(*host.lighting, *target, offset, args::member(args, "colors")));
}

MethodResult keepalive_led_edit_preview(NativeExtensionHost& host, const json& args) {
  auto target = preview_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  return done(extension_ops::keepalive_led_edit_preview(*host.lighting, *target));
}

MethodResult end_led_edit_preview(NativeExtensionHost& host, const json& args) {
  auto target = preview_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  return done(extension_ops::end_led_edit_preview(*host.lighting, *target));
}

}  // namespace

// Every row has a null gate, so none of these methods asks for a permission; "get_device_info"
// reaches the same handler as "get_device".
void add_device_methods(MethodTable& table) {
  table.add("get_devices", {nullptr, &get_devices});
  table.add_aliases({"get_device", "get_device_info"}, {nullptr, &get_device});
  table.add("get_device_config", {nullptr, &get_device_config});
  table.add("scan_devices", {nullptr, &scan_devices});
  table.add("set_device_nickname", {nullptr, &set_device_nickname});
  table.add("set_output_nickname", {nullptr, &set_output_nickname});
  table.add("set_device_controller", {nullptr, &set_device_controller});
  table.add("set_device_conflict_warning_ignored", {nullptr, &set_device_conflict_warning_ignored});
  table.add("update_device_settings", {nullptr, &update_device_settings});
  table.add("set_output_leds_count", {nullptr, &set_output_leds_count});
  table.add("update_output", {nullptr, &update_output});
  table.add("set_output_segments", {nullptr, &set_output_segments});
  table.add("register_device", {nullptr, &register_device});
  table.add("remove_extension_device", {nullptr, &remove_extension_device});
  table.add("begin_led_edit_preview", {nullptr, &begin_led_edit_preview});
  table.add("update_led_edit_preview", {nullptr, &update_led_edit_preview});
  table.add("keepalive_led_edit_preview", {nullptr, &keepalive_led_edit_preview});
  table.add("end_led_edit_preview", {nullptr, &end_led_edit_preview});
}

}  // namespace plugin::extension::native::methods
