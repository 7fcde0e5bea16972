// The capture, audio and screen methods. Each handler reads its parameters in its row's order,
// stops at the first failure, runs the operation and then its saves. The scope source setters take
// the linked route while linked control is on.

#include "server/capture_methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "manager/linked/linked.h"
#include "manager/operations/device_records.h"
#include "manager/operations/scope_setters.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"
#include "resource/audio/manager.h"
#include "resource/audio/processing.h"
#include "resource/screen/capture.h"
#include "resource/screen/limits.h"
#include "server/capture_access/capture_access.h"
#include "server/core_settings.h"
#include "server/handler_steps.h"
#include "server/method_areas.h"
#include "server/params.h"
#include "util/try.h"

namespace server {
namespace {

using nlohmann::json;
using manager::LightingManager;
using manager::dto::ScopeRef;

// Refusals for settings a simple profile fixes. Each check runs before any parameter is read, so a
// locked call fails even when its parameters are bad.
constexpr std::string_view AUDIO_SETTINGS_LOCKED = "Audio preprocessing settings are fixed in simple mode.";
constexpr std::string_view FPS_LOCKED = "Screen capture sampling frame rate is fixed in simple mode.";
constexpr std::string_view MAX_PIXELS_LOCKED = "Screen capture sampling resolution is fixed in simple mode.";

// Only the set and reset handlers call this guard. The get handlers still read the fixed values.
std::expected<void, std::string> audio_settings_unlocked() {
  if (processing::audio_processing_config_locked()) return std::unexpected(std::string(AUDIO_SETTINGS_LOCKED));
  return {};
}

// A required record parameter: "Missing param: {key}" when absent, else the reader's message after
// `invalid_prefix`.
template <class T>
std::expected<T, std::string> record_param(const json& params, std::string_view key, std::string_view invalid_prefix) {
  const auto* value = present_param(params, key);
  if (value == nullptr) return std::unexpected("Missing param: " + std::string(key));
  auto read = record::from_value<T>(*value);
  // An unreadable value keeps the reader's message behind the prefix. For example, key "region"
  // yields "Invalid region: " followed by the reader's error.
  if (!read) return std::unexpected(std::string(invalid_prefix) + read.error());
  return read;
}

// After a change of a scope's source settings the running effect takes them at once; a device
// that cannot be refreshed now keeps the change all the same.
void refresh_running_device(const ServerState& state, std::string_view port) {
  (void)manager::refresh_device_runtime(*state.manager, port, event_sink(state));
}

MethodResult set_scope_screen_index(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  // An absent or unreadable screenIndex is not an error here: the empty count is handed on to
  // whichever setter runs.
  const auto index = count_param(params, "screenIndex");
  // The first callable changes the linked setup and ignores the output and segment; the second
  // changes only this scope.
  return linked_or_scope_route(
      state, scope.port,
      [&](LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_screen_index(m, index);
        return {};
      },
      [&](LightingManager& m) {
        return manager::set_scope_screen_index(m, scope.port, scope.output_id, scope.segment_id, index,
                                               event_sink(state));
      });
}

MethodResult set_scope_screen_region(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  // The region is read after the scope, so a bad scope is reported before a bad region.
  const auto region = TRY(record_param<api::dto::ScreenRegion>(params, "region", "Invalid region: "));
  return linked_or_scope_route(
      state, scope.port,
      [&](LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_screen_region(m, region);
        return {};
      },
      [&](LightingManager& m) -> std::expected<void, std::string> {
        // The refresh runs only after the stored change succeeded; a setter error returns first.
        TRY(manager::set_scope_screen_region(m, scope.port, scope.output_id, scope.segment_id, region));
        refresh_running_device(state, scope.port);
        return {};
      });
}

MethodResult get_scope_screen_state(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  return record::to_value(
      TRY(manager::get_scope_screen_state(*state.manager, scope.port, scope.output_id, scope.segment_id)));
}

MethodResult set_scope_audio_device_index(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  const auto index = count_param(params, "audioDeviceIndex");
  return linked_or_scope_route(
      state, scope.port,
      [&](LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_audio_device_index(m, index);
        return {};
      },
      [&](LightingManager& m) {
        return manager::set_scope_audio_device_index(m, scope.port, scope.output_id, scope.segment_id, index,
                                                     event_sink(state));
      });
}

MethodResult get_scope_audio_device_index(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  return record::to_value(
      TRY(manager::get_scope_audio_device_index(*state.manager, scope.port, scope.output_id, scope.segment_id)));
}

MethodResult set_scope_audio_processing_settings(const ServerState& state, const json& params) {
  // The lock check precedes the scope read, so a locked profile refuses even a call with no scope.
  TRY(audio_settings_unlocked());
  const ScopeRef scope = TRY(scope_params(params));
  const auto settings =
      TRY(record_param<processing::AudioProcessingSettings>(params, "settings", "Invalid audio settings: "));
  return linked_or_scope_route(
      state, scope.port,
      [&](LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_audio_processing_settings(m, settings);
        return {};
      },
      [&](LightingManager& m) -> std::expected<void, std::string> {
        TRY(manager::set_scope_audio_processing_settings(m, scope.port, scope.output_id, scope.segment_id,
                                                         settings));
        refresh_running_device(state, scope.port);
        return {};
      });
}

MethodResult get_scope_audio_processing_settings(const ServerState& state, const json& params) {
  const ScopeRef scope = TRY(scope_params(params));
  return record::to_value(TRY(
      manager::get_scope_audio_processing_settings(*state.manager, scope.port, scope.output_id, scope.segment_id)));
}

MethodResult reset_scope_audio_processing_settings(const ServerState& state, const json& params) {
  TRY(audio_settings_unlocked());
  const ScopeRef scope = TRY(scope_params(params));
  return linked_or_scope_route(
      state, scope.port,
      [](LightingManager& m) -> std::expected<void, std::string> {
        // The linked reset stores default-constructed settings. The callable captures nothing
        // because it needs no scope.
        manager::set_linked_audio_processing_settings(m, processing::AudioProcessingSettings{});
        return {};
      },
      [&](LightingManager& m) -> std::expected<void, std::string> {
        TRY(manager::reset_scope_audio_processing_settings(m, scope.port, scope.output_id, scope.segment_id));
        refresh_running_device(state, scope.port);
        return {};
      });
}

// A display list that cannot be read is an empty one: the client shows no displays.
MethodResult get_displays(const ServerState&, const json&) {
  auto displays = screen::list_displays();
  // A failed listing gives [] instead of an error.
  if (!displays) return json::array();
  return record::to_value(*displays);
}

MethodResult get_audio_devices(const ServerState&, const json&) {
  return record::to_value(resource::audio::list_audio_devices());
}

// Capture needs no permission on this system, so the status is known without asking.
MethodResult get_capture_access_status(const ServerState&, const json& params) {
  // Only the capability is filled in; every other field keeps the status type's defaults.
  api::dto::CaptureAccessStatusDto status;
  status.capability = TRY(capture_capability_param(params));
  return record::to_value(status);
}

MethodResult request_capture_access(const ServerState&, const json& params) {
  const auto capability = TRY(capture_capability_param(params));
  // The afterSettings flag goes into the recorded analytics event.
  return record::to_value(capture_access::request_capture_access(capability, flag_param(params, "afterSettings")));
}

MethodResult get_capture_method(const ServerState&, const json&) {
  // Nothing is stored, so the default method is always reported.
  return json(std::string(api::dto::DEFAULT_CAPTURE_METHOD));
}

// This system has one capture method: an accepted name selects it, so nothing is stored but the
// core settings are written as after every capture setting.
MethodResult set_capture_method(const ServerState& state, const json& params) {
  const auto method = TRY(str_param(params, "method"));
  // Only validates the name. An unknown name returns the parser's error before anything is saved.
  TRY(screen::CaptureMethod::from_str(method));
  save_runtime_core_config_best_effort(state);
  return nullptr;
}

MethodResult get_capture_fps(const ServerState& state, const json&) {
  const auto& limits = *state.capture_limits;
  // While locked, the default is reported whatever value the limits object holds.
  return limits.locked() ? api::dto::DEFAULT_CAPTURE_FPS : limits.fps();
}

// The whole count is clamped, so a large request gives the highest rate rather than a wrapped one.
MethodResult set_capture_fps(const ServerState& state, const json& params) {
  auto& limits = *state.capture_limits;
  if (limits.locked()) return std::unexpected(std::string(FPS_LOCKED));
  // The clamp is done in 64 bits before the narrowing cast. For example, 0 gives 1, 120 gives 60,
  // and 2^40 gives 60 instead of a wrapped byte.
  const auto fps = count_param(params, "fps");
  if (!fps) return std::unexpected(std::string("Missing fps"));
  // The profile may have been locked meanwhile; its fixed value then stays.
  if (!limits.locked()) limits.set_fps(static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*fps, 1, 60)));
  // The save runs even if the lock appeared meanwhile; in that case it keeps the stored values.
  save_runtime_core_config_best_effort(state);
  return nullptr;
}

MethodResult get_capture_max_pixels(const ServerState& state, const json&) {
  const auto& limits = *state.capture_limits;
  return limits.locked() ? api::dto::DEFAULT_CAPTURE_MAX_PIXELS : limits.max_pixels();
}

// A count beyond 32 bits saturates, so it snaps to the largest budget instead of a wrapped one.
MethodResult set_capture_max_pixels(const ServerState& state, const json& params) {
  auto& limits = *state.capture_limits;
  if (limits.locked()) return std::unexpected(std::string(MAX_PIXELS_LOCKED));
  const auto count = count_param(params, "maxPixels");
  if (!count) return std::unexpected(std::string("Missing maxPixels"));
  // For example, 5000000000 becomes 4294967295, and normalize_capture_max_pixels then snaps that
  // to an allowed size.
  const auto max_pixels = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
  if (!limits.locked()) limits.set_max_pixels(screen::normalize_capture_max_pixels(max_pixels));
  save_runtime_core_config_best_effort(state);
  return nullptr;
}

// Maps each method name to its handler; each name is the handler's own name.
constexpr MethodEntry CAPTURE_METHODS[] = {
    {"set_scope_screen_index", set_scope_screen_index},
    {"set_scope_screen_region", set_scope_screen_region},
    {"get_scope_screen_state", get_scope_screen_state},
    {"set_scope_audio_device_index", set_scope_audio_device_index},
    {"get_scope_audio_device_index", get_scope_audio_device_index},
    {"set_scope_audio_processing_settings", set_scope_audio_processing_settings},
    {"get_scope_audio_processing_settings", get_scope_audio_processing_settings},
    {"reset_scope_audio_processing_settings", reset_scope_audio_processing_settings},
    {"get_displays", get_displays},
    {"get_audio_devices", get_audio_devices},
    {"get_capture_access_status", get_capture_access_status},
    {"request_capture_access", request_capture_access},
    {"get_capture_method", get_capture_method},
    {"set_capture_method", set_capture_method},
    {"get_capture_fps", get_capture_fps},
    {"set_capture_fps", set_capture_fps},
    {"get_capture_max_pixels", get_capture_max_pixels},
    {"set_capture_max_pixels", set_capture_max_pixels},
};

}  // namespace

// Unlike record_param, an unreadable capability gives a fixed message rather than the reader's.
std::expected<api::dto::CaptureCapabilityDto, std::string> capture_capability_param(const json& params) {
  const auto* value = present_param(params, "capability");
  if (value == nullptr) return std::unexpected(std::string("Missing param: capability"));
  auto capability = record::from_value<api::dto::CaptureCapabilityDto>(*value);
  if (!capability) return std::unexpected(std::string("Invalid param: capability"));
  return *capability;
}

// The span covers the whole static table, so it stays valid for the life of the program.
std::span<const MethodEntry> capture_methods() { return CAPTURE_METHODS; }

}  // namespace server
