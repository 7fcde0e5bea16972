#pragma once

// Devices that extensions register: a ProxyController answers the lighting manager from the
// registration record and hands every frame back to the registering extension over its frame
// channel. That channel has no buffer, so a frame is delivered only while the extension's thread
// waits for one and dropped otherwise: the render thread never waits for an extension.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/extension_manager.h"
#include "interface/controller.h"
#include "util/channel.h"

namespace plugin::extension {

struct ProxyOutputInfo {
  std::string id;
  std::string name;
  std::optional<interface::MatrixMap> matrix;
  std::optional<std::vector<std::uint64_t>> allowed_total_leds;
  std::optional<std::string> default_effect;
  std::uint64_t leds_count = 0;  // 0: none registered
  std::uint64_t min_total_leds = 0;
  std::uint64_t max_total_leds = 0;
  bool editable = false;
  interface::SegmentType output_type = interface::SegmentType::Single;
  bool operator==(const ProxyOutputInfo&) const = default;
};

struct ProxyDeviceInfo {
  std::string controller_port;  // also the key of every delivery
  std::string device_path;
  std::string controller_id;
  std::string manufacturer;
  std::string model;
  std::string serial_id;
  std::string description;
  std::vector<std::string> conflicting_processes;
  std::optional<std::string> troubleshooting_url;
  std::vector<ProxyOutputInfo> outputs;
  std::string plugin_id;  // the registering extension
  std::optional<std::string> image_url;
  interface::DeviceType device_type = interface::DeviceType::Virtual;
  bool operator==(const ProxyDeviceInfo&) const = default;
};

// The largest LED count an output registered without a count is given: the largest the service
// previews.
inline constexpr std::uint64_t MAX_DEFAULT_PROXY_LEDS = 65536;
// A maximum from here on means "no maximum" (what the register-device operations store for it).
inline constexpr std::uint64_t UNBOUNDED_PROXY_MAX = 0x7fff'ffff'ffff'ffffULL;

// The LED count of an output registered without one: the midpoint of its bounds (the minimum
// alone when the maximum is unbounded), at most MAX_DEFAULT_PROXY_LEDS.
std::uint64_t default_proxy_leds_count(std::uint64_t min_total_leds, std::uint64_t max_total_leds);

class ProxyController final : public interface::Controller {
 public:
  ProxyController(ProxyDeviceInfo info, util::channel::Sender<FrameDelivery> frame_sender);

  std::string controller_port() const override { return info_.controller_port; }
  std::string device_path() const override { return info_.device_path; }
  std::string manufacturer() const override { return info_.manufacturer; }
  std::string model() const override { return info_.model; }
  std::string description() const override { return info_.description; }
  std::string serial_id() const override { return info_.serial_id; }
  std::string controller_id() const override { return info_.controller_id; }
  interface::DeviceType device_type() const override { return info_.device_type; }
  std::optional<std::string> image_url() const override { return info_.image_url; }
  interface::DeviceConflictMetadata conflict_metadata() const override;
  std::vector<interface::OutputPortDefinition> outputs() const override;
  // Moves the frames into a delivery and offers it without waiting; always succeeds.
  std::expected<void, std::string> update(interface::DeviceFrame frame) override;
  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override;
  // Changes the working copy only; the extension hears nothing of it.
  std::expected<void, std::string> update_output(std::string_view output_id, std::uint64_t count,
                                                 std::optional<interface::MatrixMap> matrix) override;
  // Black frames of each output's stored count (empty for an output registered without one).
  std::expected<void, std::string> clear() override;
  std::expected<void, std::string> disconnect() override { return {}; }
  std::string plugin_id() const override { return info_.plugin_id; }

  const ProxyDeviceInfo& info() const { return info_; }

 private:
  void offer(std::vector<interface::OutputFrame> frames) const;

  ProxyDeviceInfo info_;
  std::vector<ProxyOutputInfo> outputs_;  // working copy
  util::channel::Sender<FrameDelivery> frame_sender_;
};

}  // namespace plugin::extension
