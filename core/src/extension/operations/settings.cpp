/*
 * Reads and stores the screen-capture sampling settings, which live in atomics in the screen
 * module. While the simple-profile lock is set, the getters report the module's defaults and the
 * stores refuse. The shortcut functions go through the given controller, or, when it is null,
 * through one shared detached controller. Locale, telemetry and start-up status are thin reads or
 * writes over their own modules.
 */
#include "extension/operations/settings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "manager/store/store.h"
#include "record/record.h"
#include "resource/screen/limits.h"
#include "telemetry/telemetry.h"

namespace extension_ops {

// The flag is read afresh on every call, so a lock set at runtime takes effect at the next read.
bool capture_sampling_locked() { return screen::CAPTURE_SAMPLING_CONFIG_LOCKED.load(); }

std::uint32_t capture_max_pixels() {
  // While locked, the stored budget is ignored but kept, so it returns once the lock is cleared.
  return capture_sampling_locked() ? screen::DEFAULT_CAPTURE_MAX_PIXELS : screen::CAPTURE_MAX_PIXELS.load();
}

std::uint8_t capture_fps() {
  return capture_sampling_locked() ? screen::DEFAULT_CAPTURE_FPS : screen::CAPTURE_FPS.load();
}

// The name comes from a default-constructed CaptureMethod.
std::string_view capture_method_name() { return screen::CaptureMethod{}.name(); }

nlohmann::json capture_config_json() {
  return {{"fps", capture_fps()},
          {"maxPixels", capture_max_pixels()},
          {"method", capture_method_name()},
          {"samplingLocked", capture_sampling_locked()}};
}

std::expected<void, std::string> store_capture_max_pixels(std::uint64_t requested) {
  if (capture_sampling_locked()) return std::unexpected(std::string(CAPTURE_MAX_PIXELS_LOCKED));
  // Values beyond 32 bits saturate instead of wrapping; for example, 5000000000 becomes 4294967295
  // before normalizing.
  const auto pixels =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(requested, std::numeric_limits<std::uint32_t>::max()));
  // The budget is normalized before storing, so the stored value may differ from the request.
  screen::set_capture_max_pixels(screen::normalize_capture_max_pixels(pixels));
  return {};
}

std::expected<void, std::string> store_capture_fps(std::uint64_t requested) {
  if (capture_sampling_locked()) return std::unexpected(std::string(CAPTURE_FPS_LOCKED));
  // The clamp keeps the value inside uint8 before the cast. For example, 0 becomes 1 and 120
  // becomes 60.
  screen::CAPTURE_FPS.store(static_cast<std::uint8_t>(std::clamp<std::uint64_t>(requested, 1, 60)));
  return {};
}

// Only whether parsing succeeds matters; the parsed method is thrown away.
bool is_known_capture_method(std::string_view name) { return screen::CaptureMethod::from_str(name).has_value(); }

namespace {

// Stands in for a missing controller: no tray behind it, the default bindings in force.
shortcut::ShortcutController& detached_controller() {
  // This is a function-local static built once on first use and shared by every caller that has no
  // controller, so updates made through it persist between calls.
  static shortcut::ShortcutController controller;
  return controller;
}

shortcut::ShortcutController& controller_or_detached(const std::shared_ptr<shortcut::ShortcutController>& shortcuts) {
  return shortcuts ? *shortcuts : detached_controller();
}

}  // namespace

api::dto::ShortcutConfigDto shortcuts_snapshot(const std::shared_ptr<shortcut::ShortcutController>& shortcuts) {
  return controller_or_detached(shortcuts).snapshot();
}

std::expected<api::dto::ShortcutConfigDto, std::string> read_shortcuts_config(const nlohmann::json& value) {
  auto config = record::from_value<api::dto::ShortcutConfigDto>(value);
  // The reader's message is kept after a fixed prefix.
  if (!config) return std::unexpected(fmt::format("invalid shortcuts config: {}", config.error()));
  return std::move(*config);
}

std::expected<api::dto::ShortcutConfigDto, std::string> apply_shortcuts_config(
    const std::shared_ptr<shortcut::ShortcutController>& shortcuts, const api::dto::ShortcutConfigDto& config) {
  return controller_or_detached(shortcuts).update_config(config);
}

std::expected<void, std::string> save_shortcut_bindings(const std::filesystem::path& config_dir,
                                                        const api::dto::ShortcutConfigDto& applied) {
  // The lambda assigns only the shortcuts member; every other field read from the file is written
  // back as it was.
  return store::update_core_config(config_dir, [&](api::dto::CoreConfigDto& config) { config.shortcuts = applied; });
}

std::expected<void, std::string> set_locale(const event::SharedEventBroadcaster& broadcaster, std::string_view tag) {
  // The locale changes before any event is tried, so it stays changed when there is no broadcaster
  // or the emit fails.
  i18n::set_current_locale(tag);
  // Without a broadcaster the call succeeds without announcing anything.
  if (!broadcaster) return {};
  return broadcaster->emit_event("locale-changed", nlohmann::json{{"locale", tag}});
}

bool telemetry_enabled() { return telemetry::is_enabled(); }

std::expected<api::dto::CoreStartupStatusInfo, std::string> startup_status(
    const plugin::extension::SharedStartupStatus& startup) {
  // A null record gives a default-constructed status instead of an error.
  if (!startup) return api::dto::CoreStartupStatusInfo{};
  // The lambda returns its argument by value, so the caller gets a copy taken while the lock is
  // held.
  return startup->with_lock([](const api::dto::CoreStartupStatusInfo& status) { return status; });
}

}  // namespace extension_ops
