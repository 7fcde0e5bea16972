#pragma once

// A controller that keeps every default of the interface: it implements only what a controller
// must, records the frames it is given and the getters it is asked, and can be told to fail or
// throw in update. Shared with the tests of the modules that drive controllers.
//
// Tests whose controller runs on a render thread script it through `script`, a record the test
// keeps while the controller itself moves into the device: update failures and a log of frames
// with their instants that a test can wait on; a ScriptedController also takes device settings,
// conflict metadata and input events from it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/controller.h"

namespace interface::test_support {

struct RecordedFrame {
  DeviceFrame frame;
  std::chrono::steady_clock::time_point at;
};

// What a FakeController does beyond the defaults, shared between the test and a controller that
// another thread drives. Every member is read and written under `mutex`, through `with`.
struct FakeControllerScript {
  std::optional<std::vector<OutputPortDefinition>> outputs;  // ScriptedController: replaces output_defs
  std::vector<ControllerDeviceConfigParam> settings;        // device_config_params
  std::map<std::string, nlohmann::json> applied_settings;   // the last update_device_config
  std::vector<std::map<std::string, nlohmann::json>> settings_updates;  // every update_device_config, failed ones too
  std::optional<std::string> settings_error;                // update_device_config fails with it
  std::optional<DeviceConflictMetadata> conflict;           // none: the interface's default
  std::deque<ControllerDeviceInputEvent> inputs;            // drained by the next frame
  // Fail the n-th update (counting from 1) and every later one with this text.
  std::optional<std::pair<std::size_t, std::string>> fail_from_update;
  std::vector<RecordedFrame> frames;                        // every update, failed ones included
  std::chrono::milliseconds update_delay{0};                // each update takes this long
  // Every set_output_leds_count asked: output id and count, refused ones included.
  std::vector<std::pair<std::string, std::uint64_t>> led_count_changes;
  int disconnects = 0;

  std::mutex mutex;
  std::condition_variable frame_added;

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex);
    return fn(*this);
  }

  // An input of the device (a button press), for the render thread's next drain.
  void raise_input(std::string key) {
    with([&](FakeControllerScript& s) { s.inputs.push_back(ControllerDeviceInputEvent{std::move(key)}); });
  }

  // The n-th frame (counting from 1) once it has arrived; none after `timeout`.
  std::optional<RecordedFrame> wait_for_frame(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    if (!frame_added.wait_for(lock, timeout, [&] { return frames.size() >= n; })) return std::nullopt;
    return frames[n - 1];
  }
};

class FakeController : public Controller {
 public:
  std::string port = "fake:0";
  std::string path = "/dev/ttyFAKE0";
  std::string manufacturer_text = "Acme";
  std::string model_text = "Strip";
  std::string serial_text = "0001";
  std::string description_text = "A fake strip";
  std::string id = "acme.strip";
  std::string plugin = "fake_plugin";  // empty: a controller without a plug-in
  std::vector<OutputPortDefinition> output_defs;

  // What update does: fail with this text when set, or throw when throw_in_update is set.
  std::optional<std::string> update_error;
  bool throw_in_update = false;

  std::vector<DeviceFrame> frames;       // every frame given to update, in order
  std::shared_ptr<FakeControllerScript> script = std::make_shared<FakeControllerScript>();
  mutable std::vector<std::string> asked;  // identity getters in the order they were called

  std::string controller_port() const override { return port; }
  std::string device_path() const override { return path; }
  std::string manufacturer() const override { return note("manufacturer", manufacturer_text); }
  std::string model() const override { return note("model", model_text); }
  std::string description() const override { return description_text; }
  std::string serial_id() const override { return note("serial_id", serial_text); }
  std::string controller_id() const override { return id; }
  DeviceType device_type() const override { return DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::vector<OutputPortDefinition> outputs() const override { return output_defs; }
  std::string plugin_id() const override { return plugin; }

  std::expected<void, std::string> update(DeviceFrame frame) override {
    if (throw_in_update) throw std::runtime_error("plug-in blew up");
    std::optional<std::string> scripted_error;
    const auto delay = script->with([](FakeControllerScript& s) { return s.update_delay; });
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(script->mutex);
      script->frames.push_back({frame, std::chrono::steady_clock::now()});
      if (script->fail_from_update && script->frames.size() >= script->fail_from_update->first) {
        scripted_error = script->fail_from_update->second;
      }
    }
    script->frame_added.notify_all();
    frames.push_back(std::move(frame));
    if (update_error) return std::unexpected(*update_error);
    if (scripted_error) return std::unexpected(*scripted_error);
    return {};
  }

  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override {
    script->with([&](FakeControllerScript& s) { s.led_count_changes.emplace_back(std::string(output_id), count); });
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

// A FakeController that also answers from its script: device settings, conflict metadata, input
// events, and counts its disconnects.
class ScriptedController final : public FakeController {
 public:
  DeviceConflictMetadata conflict_metadata() const override {
    auto scripted = script->with([](FakeControllerScript& s) { return s.conflict; });
    return scripted ? *scripted : Controller::conflict_metadata();
  }
  std::vector<ControllerDeviceConfigParam> device_config_params() const override {
    return script->with([](FakeControllerScript& s) { return s.settings; });
  }
  std::expected<void, std::string> update_device_config(std::map<std::string, nlohmann::json> values) override {
    return script->with([&](FakeControllerScript& s) -> std::expected<void, std::string> {
      s.settings_updates.push_back(values);
      if (s.settings_error) return std::unexpected(*s.settings_error);
      s.applied_settings = std::move(values);
      return {};
    });
  }
  std::vector<ControllerDeviceInputEvent> drain_device_input_events() override {
    return script->with([](FakeControllerScript& s) {
      std::vector<ControllerDeviceInputEvent> drained(s.inputs.begin(), s.inputs.end());
      s.inputs.clear();
      return drained;
    });
  }
  std::expected<void, std::string> disconnect() override {
    script->with([](FakeControllerScript& s) { ++s.disconnects; });
    return {};
  }
  std::vector<OutputPortDefinition> outputs() const override {
    auto scripted = script->with([](FakeControllerScript& s) { return s.outputs; });
    return scripted ? *scripted : output_defs;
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
