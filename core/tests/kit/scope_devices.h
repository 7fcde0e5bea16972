#pragma once

// Two kit strips on a temp profile for the tests of scope changes: devices "A" and "B" (outputs
// "main" of four LEDs and "aux" of two each, so that the device is a scope of its own) with the kit effects "Rainbow" (param "speed", paints 200,100,50) and
// "monochrome" (param "level", paints 0,0,255). A shows Rainbow with speed 7 and audio amplitude
// 50, B shows monochrome; optionally linked control is on, seeded from A. Tells which files an
// operation wrote, by label, and what it changed.

#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/compiled_effect.h"
#include "kit/eventually.h"
#include "kit/fake_controller.h"
#include "kit/profile_writes.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "manager/operations/scope_setters.h"
#include "manager/store/device_store.h"
#include "record/record.h"

namespace test_support {

inline constexpr interface::Color RAINBOW_PAINT{200, 100, 50};
inline constexpr interface::Color MONOCHROME_PAINT{0, 0, 255};

class ScopeDevices {
 public:
  ScopeDevices(TempProfile& profile, std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster,
               bool linked)
      : profile_(profile), broadcaster_(std::move(broadcaster)), writes_(profile.profile()) {
    // The catalogue makes the instances; the compiled-in twins declare the params to the sanitiser.
    compiled_.add(compiled_effect("Rainbow", {{"speed", {0, 10, 1, 3}}}))
        .add(compiled_effect("monochrome", {{"level", {0, 10, 1, 1}}}));
    profile.catalog->add("Rainbow", {{"speed", 3}}).add("monochrome", {{"level", 1}});
    profile.catalog->behaviour("Rainbow").paint = RAINBOW_PAINT;
    profile.catalog->behaviour("monochrome").paint = MONOCHROME_PAINT;
    port_a = add("/dev/ttyA", "A");
    port_b = add("/dev/ttyB", "B");
    auto& m = *profile.manager();
    (void)manager::set_scope_effect_with_options(m, port_a, std::nullopt, std::nullopt, "Rainbow", broadcaster_);
    (void)manager::update_scope_effect_params(m, port_a, std::nullopt, std::nullopt, {{"speed", 7}});
    processing::AudioProcessingSettings loud;
    loud.amplitude = 50;
    (void)manager::set_scope_audio_processing_settings(m, port_a, std::nullopt, std::nullopt, loud);
    (void)manager::set_scope_effect_with_options(m, port_b, std::nullopt, std::nullopt, "monochrome", broadcaster_);
    if (linked) manager::set_linked_control_enabled(m, true, port_a, std::nullopt, std::nullopt, broadcaster_);
    mark();
  }

  // Starts a new observation: files, events and states as they are now.
  void mark() {
    writes_.mark();
    events_before_ = broadcaster_->events().size();
    a_before_ = config(port_a);
    b_before_ = config(port_b);
    root_before_ = root();
  }

  // What happened since the mark.
  struct Observed {
    std::set<std::string> written;  // "A", "B", "core.json"
    std::size_t devices_changed = 0;
    bool a_changed = false;
    bool b_changed = false;
    bool root_changed = false;
    bool operator==(const Observed&) const = default;
  };
  Observed observed() const {
    Observed out;
    for (const auto& name : writes_.written()) out.written.insert(labels_.contains(name) ? labels_.at(name) : name);
    const auto events = broadcaster_->events();
    for (std::size_t i = events_before_; i < events.size(); ++i) out.devices_changed += events[i].name == "devices-changed";
    out.a_changed = config(port_a) != a_before_;
    out.b_changed = config(port_b) != b_before_;
    out.root_changed = root() != root_before_;
    return out;
  }

  config::DeviceConfig config(const std::string& port) const {
    return profile_.configure(port, [](config::DeviceConfig& c) { return c; });
  }
  // The linked-control root as it is now.
  manager::LinkedControlRoot root() const {
    return profile_.manager()->linked_root->with_lock([](const manager::LinkedControlRoot& r) { return r; }).value();
  }

  // Whether the device's render thread comes to send frames whose every LED shows `colour`
  // (waits for it; false when it never does).
  static bool frames_show(interface::test_support::FakeControllerScript& script, interface::Color colour) {
    return eventually([&] {
      return script.with([&](interface::test_support::FakeControllerScript& s) {
        if (s.frames.empty()) return false;
        const auto& frame = s.frames.back().frame;
        if (frame.outputs.empty()) return false;
        for (const auto& output : frame.outputs) {
          if (output.colors.empty()) return false;
          for (const auto& led : output.colors) {
            if (!(led == colour)) return false;
          }
        }
        return true;
      });
    });
  }
  // A colour at a brightness, as the render thread scales it.
  static interface::Color dimmed(interface::Color colour, int percent) {
    auto scale = [&](std::uint8_t v) { return static_cast<std::uint8_t>((v * percent + 50) / 100); };
    return {scale(colour.r), scale(colour.g), scale(colour.b)};
  }

  std::string port_a;
  std::string port_b;
  std::shared_ptr<interface::test_support::FakeControllerScript> script_a;
  std::shared_ptr<interface::test_support::FakeControllerScript> script_b;

 private:
  std::string add(const std::string& path, const std::string& label) {
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "serial:" + path;
    controller->path = path;
    controller->serial_text = label;
    controller->output_defs = {interface::test_support::fake_output("main", 4),
                               interface::test_support::fake_output("aux", 2)};
    (label == "A" ? script_a : script_b) = controller->script;
    const auto port = profile_.add_device(std::move(controller));
    labels_[store::device_file_stem(manager::get_device(*profile_.manager(), port)->id) + ".json"] = label;
    return port;
  }

  inventory::ScopedCompiledEffects compiled_;
  TempProfile& profile_;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster_;
  ProfileWrites writes_;
  std::map<std::string, std::string> labels_;
  std::size_t events_before_ = 0;
  config::DeviceConfig a_before_;
  config::DeviceConfig b_before_;
  manager::LinkedControlRoot root_before_;
};

}  // namespace test_support
