// The lighting manager's side of LED edit previews: tying a session to the device's output and
// its controller. The session table is touched only with the device table released, and no
// session lock is held while a controller is called.

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "manager/lighting_manager.h"
#include "manager/runner/device_runner.h"

namespace manager {

namespace {

// The largest count the output allows, never below its configured count, at most 65536.
std::uint64_t preview_led_count(const config::OutputConfig& output) {
  // Allowed totals, when listed, override max_total_leds: with {30, 60, 120} and 50 configured
  // LEDs the result is 120, and with max_total_leds 100000 and no list it is clamped to 65536.
  const auto& caps = output.capabilities;
  std::uint64_t limit = caps.max_total_leds;
  if (caps.allowed_total_leds && !caps.allowed_total_leds->empty()) {
    limit = *std::max_element(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end());
  }
  // The largest uint64 is read as no real limit, so the preview keeps the configured count.
  if (limit == std::numeric_limits<std::uint64_t>::max()) limit = output.leds_count;
  return std::min(std::max(limit, output.leds_count), edit_preview::MAX_PREVIEW_LED_COUNT);
}

// What begin_led_edit_preview collects under the device table lock, so that the hardware can be
// switched after that lock is released.
struct PreviewTarget {
  interface::SharedController controller;
  std::uint64_t restore_led_count = 0;
  std::uint64_t preview_led_count = 0;
};

}  // namespace

std::expected<void, std::string> LightingManager::begin_led_edit_preview(std::string_view port,
                                                                         std::string_view output_id,
                                                                         std::string_view session_id) {
  // The locks nest in the order device table, then device config, then controller.
  auto target = devices->with_lock([&](DeviceTable& table) -> std::expected<PreviewTarget, std::string> {
    const auto found = table.find(std::string(port));
    if (found == table.end()) return std::unexpected(std::string("Device not found"));
    const ManagedDevice& device = found->second;
    auto count = device.config->with_lock([&](const config::DeviceConfig& config) -> std::expected<std::uint64_t, std::string> {
      const config::OutputConfig* output = config.output(output_id);
      if (output == nullptr) return std::unexpected(fmt::format("Output '{}' not found", output_id));
      if (!output->capabilities.editable) return std::unexpected(fmt::format("Output '{}' is not editable", output_id));
      return preview_led_count(*output);
    });
    if (!count) return std::unexpected(std::move(count).error());
    // The restore count is filled in below from the controller, not from the config.
    PreviewTarget preview{device.active_candidate().controller, 0, *count};
    auto restore = preview.controller->with_lock(
        [&](std::unique_ptr<interface::Controller>& controller) -> std::expected<std::uint64_t, std::string> {
          // The count to restore is the one the hardware currently reports for the output.
          const auto outputs = controller->outputs();
          const auto index = interface::find_output(outputs, output_id);
          if (!index) return std::unexpected(index.error());
          return outputs[*index].leds_count;
        });
    if (!restore) return std::unexpected(std::move(restore).error());
    preview.restore_led_count = *restore;
    return preview;
  });
  if (!target) return std::unexpected(std::move(target).error());

  // The session is opened only after the device table is released.
  const auto displaced = led_edit_preview->begin_session(port, output_id, session_id, target->restore_led_count,
                                                         target->preview_led_count);
  if (displaced) {
    // The client repeated its begin: the hardware is already switched.
    if (displaced->session_id == session_id) return {};
    // A session of another id had switched this output, so its own restore count is written back
    // before the new preview count is applied.
    auto restored =
        runner::restore_output_hardware(target->controller, output_id, displaced->restore_led_count, false);
    if (!restored) return restored;
  }
  // The hardware is switched only after the session exists.
  auto switched = target->controller->with_lock([&](std::unique_ptr<interface::Controller>& controller) {
    return controller->set_output_leds_count(output_id, target->preview_led_count);
  });
  if (!switched) return switched;
  // Storing an empty window at offset 0 gives the session colours, so it now counts toward
  // needs_runner and its first update is announced.
  auto first = led_edit_preview->update_session(port, output_id, session_id, 0, {});
  if (!first) return std::unexpected(std::move(first).error());
  return {};
}

std::expected<void, std::string> LightingManager::update_led_edit_preview(std::string_view port,
                                                                          std::string_view output_id,
                                                                          std::string_view session_id,
                                                                          std::uint64_t offset,
                                                                          std::vector<interface::Color> colors) {
  // The stored update is discarded here; only success or the error reaches the caller.
  auto updated = led_edit_preview->update_session(port, output_id, session_id, offset, std::move(colors));
  if (!updated) return std::unexpected(std::move(updated).error());
  return {};
}

std::expected<void, std::string> LightingManager::end_led_edit_preview(std::string_view port,
                                                                       std::string_view output_id,
                                                                       std::string_view session_id) {
  // The session is removed before demands are asked, so it no longer counts toward needs_runner
  // when `lit` is computed below.
  auto ended = led_edit_preview->end_session(port, output_id, session_id);
  if (!ended) return std::unexpected(std::move(ended).error());
  struct Restore {
    interface::SharedController controller;
    bool lit = false;  // something else still needs the device's render thread
  };
  auto restore = devices->with_lock([&](DeviceTable& table) -> std::expected<Restore, std::string> {
    const auto found = table.find(std::string(port));
    if (found == table.end()) return std::unexpected(std::string("Device not found"));
    const ManagedDevice& device = found->second;
    Restore r{device.active_candidate().controller, false};
    // Every runner demand is asked for this port under the config lock; any single yes keeps the
    // device lit.
    auto lit = device.config->with_lock([&](const config::DeviceConfig& config) {
      return std::any_of(runner_demands.begin(), runner_demands.end(),
                         [&](const auto& demand) { return demand->needs_runner(port, config); });
    });
    if (!lit) return std::unexpected(std::move(lit).error());
    r.lit = *lit;
    return r;
  });
  if (!restore) return std::unexpected(std::move(restore).error());
  // The count written back is the session's restore_led_count, including any change recorded by
  // update_session_original during the preview.
  return runner::restore_output_hardware(restore->controller, output_id, ended->restore_led_count, !restore->lit);
}

}  // namespace manager
