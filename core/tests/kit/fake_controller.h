#pragma once

// A controller that keeps every default of the interface: it implements only what a controller
// must, records the frames it is given and the getters it is asked, and can be told to fail or
// throw in update. Shared with the tests of the modules that drive controllers.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/controller.h"

namespace interface::test_support {

class FakeController : public Controller {
 public:
  std::string port = "fake:0";
  std::string path = "/dev/ttyFAKE0";
  std::string manufacturer_text = "Acme";
  std::string model_text = "Strip";
  std::string serial_text = "0001";
  std::string id = "acme.strip";
  std::vector<OutputPortDefinition> output_defs;

  // What update does: fail with this text when set, or throw when throw_in_update is set.
  std::optional<std::string> update_error;
  bool throw_in_update = false;

  std::vector<DeviceFrame> frames;       // every frame given to update, in order
  mutable std::vector<std::string> asked;  // identity getters in the order they were called

  std::string controller_port() const override { return port; }
  std::string device_path() const override { return path; }
  std::string manufacturer() const override { return note("manufacturer", manufacturer_text); }
  std::string model() const override { return note("model", model_text); }
  std::string description() const override { return "A fake strip"; }
  std::string serial_id() const override { return note("serial_id", serial_text); }
  std::string controller_id() const override { return id; }
  DeviceType device_type() const override { return DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::vector<OutputPortDefinition> outputs() const override { return output_defs; }
  std::string plugin_id() const override { return "fake_plugin"; }

  std::expected<void, std::string> update(DeviceFrame frame) override {
    if (throw_in_update) throw std::runtime_error("plug-in blew up");
    frames.push_back(std::move(frame));
    if (update_error) return std::unexpected(*update_error);
    return {};
  }

  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override {
    auto index = check_output_leds_count(output_defs, output_id, count, AllowedCountsWording::Plain);
    if (!index) return std::unexpected(index.error());
    output_defs[*index].leds_count = count;
    return {};
  }

 private:
  std::string note(std::string name, const std::string& value) const {
    asked.push_back(std::move(name));
    return value;
  }
};

// An output as a controller declares it, with the given capabilities.
inline OutputPortDefinition fake_output(std::string id, std::uint64_t leds, OutputCapabilities caps = {}) {
  OutputPortDefinition output;
  output.name = id;
  output.id = std::move(id);
  output.output_type = SegmentType::Linear;
  output.leds_count = leds;
  output.capabilities = std::move(caps);
  return output;
}

}  // namespace interface::test_support
