/*
 * Stands in for a device that has no hardware of its own: frames given to it are forwarded over a
 * channel as FrameDelivery values tagged with the controller's port. The output list is copied
 * from ProxyDeviceInfo at construction and then changed only through update_output. outputs()
 * reports these entries, substituting a computed default for any stored LED count of 0. update and
 * clear never fail; a frame the channel cannot take at once is dropped.
 */
#include "extension/proxy_controller.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace plugin::extension {

std::uint64_t default_proxy_leds_count(std::uint64_t min_total_leds, std::uint64_t max_total_leds) {
  // Without a bounded maximum, the default is the minimum itself.
  std::uint64_t count = min_total_leds;
  if (max_total_leds < UNBOUNDED_PROXY_MAX) {
    // minmax makes reversed bounds harmless. For example, min 10 and max 31 give 10 + 21 / 2 = 20.
    const auto [low, high] = std::minmax(min_total_leds, max_total_leds);
    count = low + (high - low) / 2;  // the midpoint, rounded down, without wrapping
  }
  // Every result, bounded or not, is capped at MAX_DEFAULT_PROXY_LEDS.
  return std::min(count, MAX_DEFAULT_PROXY_LEDS);
}

ProxyController::ProxyController(ProxyDeviceInfo info, util::channel::Sender<FrameDelivery> frame_sender)
    : info_(std::move(info)), outputs_(info_.outputs), frame_sender_(std::move(frame_sender)) {}

interface::DeviceConflictMetadata ProxyController::conflict_metadata() const {
  return {info_.conflicting_processes, info_.troubleshooting_url};
}

std::vector<interface::OutputPortDefinition> ProxyController::outputs() const {
  std::vector<interface::OutputPortDefinition> definitions;
  definitions.reserve(outputs_.size());
  for (const auto& output : outputs_) {
    interface::OutputPortDefinition definition;
    definition.id = output.id;
    definition.name = output.name;
    definition.output_type = output.output_type;
    // A stored count of 0 is reported as the computed default; the stored value itself stays 0.
    definition.leds_count = output.leds_count != 0 ? output.leds_count
                                                   : default_proxy_leds_count(output.min_total_leds, output.max_total_leds);
    definition.matrix = output.matrix;
    definition.capabilities = {output.editable, output.min_total_leds, output.max_total_leds, output.allowed_total_leds};
    definition.default_effect = output.default_effect;
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

void ProxyController::offer(std::vector<interface::OutputFrame> frames) const {
  // Busy or gone: the frame is lost, the next one may be taken.
  (void)frame_sender_.try_send(FrameDelivery{info_.controller_port, std::move(frames)});
}

std::expected<void, std::string> ProxyController::update(interface::DeviceFrame frame) {
  // Success is reported whether or not the frame was delivered.
  offer(std::move(frame.outputs));
  return {};
}

std::expected<void, std::string> ProxyController::clear() {
  std::vector<interface::OutputFrame> frames;
  frames.reserve(outputs_.size());
  for (const auto& output : outputs_) {
    // Each frame uses the stored count, not the reported default, so an output whose count is 0
    // gets an empty color list.
    frames.push_back({output.id, std::vector<interface::Color>(output.leds_count, interface::Color{})});
  }
  offer(std::move(frames));
  return {};
}

std::expected<void, std::string> ProxyController::set_output_leds_count(std::string_view output_id,
                                                                         std::uint64_t count) {
  // The matrix is left as it is when only the count changes.
  return update_output(output_id, count, std::nullopt);
}

std::expected<void, std::string> ProxyController::update_output(std::string_view output_id, std::uint64_t count,
                                                                 std::optional<interface::MatrixMap> matrix) {
  const auto it = std::find_if(outputs_.begin(), outputs_.end(),
                               [&](const ProxyOutputInfo& output) { return output.id == output_id; });
  // The first output with a matching id is updated.
  if (it == outputs_.end()) return std::unexpected(fmt::format("Output '{}' not found", output_id));
  // The count is stored as given, including 0, which makes outputs() report the default again.
  it->leds_count = count;
  // The matrix is replaced only when one is passed; passing none never clears it.
  if (matrix) it->matrix = std::move(matrix);
  return {};
}

}  // namespace plugin::extension
