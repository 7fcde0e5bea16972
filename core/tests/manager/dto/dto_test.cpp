/*
 * Checks how manager device records become JSON through record::to_value. It starts with one
 * golden dump of a full device that has one output and two segments, then runs focused cases for
 * conflict-disabled devices, display-name fallback, controller ordering, non-finite frame rates,
 * scope references and optional keys, screen and audio state, and LED locks. The helpers build a
 * device whose output and first segment inherit brightness, mode and power from the device scope,
 * while the second segment carries its own states, so the golden text shows both kinds side by
 * side. Object keys appear in sorted order because nlohmann::json objects keep them that way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "manager/dto/dto.h"

namespace manager::dto {
namespace {

using api::dto::LocalizedText;

// Indents by two spaces to match the layout of the golden literal, so any change in key names,
// nesting or number formatting in to_value breaks that comparison.
std::string value_text(const auto& record) { return record::to_value(record).dump(2); }

// A device scope that renders "wave" at brightness 80, and what its children inherit from it.
ScopeModeState device_mode(const std::string& port) {
  // Fields in order are selected effect, selected paused, effective effect, effective paused,
  // effective params and source. Here the selected and effective effect are both "wave" and
  // neither is paused.
  return {"wave", false, "wave", false, nlohmann::json{{"speed", 3}}, ScopeRef::device(port)};
}

// The child's copy has no selected effect of its own, which shows as selected_effect_id null, but
// it has the same effective values, sourced from the device port.
ScopeModeState inherited_mode(const std::string& port) {
  return {std::nullopt, false, "wave", false, nlohmann::json{{"speed", 3}}, ScopeRef::device(port)};
}

// Own value 100, effective value 80 from the device, and is_following true, which is why every
// child in the golden text shows value 100 with effective_value 80.
ScopeBrightnessState inherited_brightness(const std::string& port) { return {100, 80, ScopeRef::device(port), true}; }

// Neither selected nor effective off, and the source is the device scope.
ScopePowerState inherited_power(const std::string& port) { return {false, false, ScopeRef::device(port)}; }

Device sample_device() {
  const std::string port = "/dev/ttyACM0";
  Device device;
  device.port = port;
  device.manufacturer = "Corvane";
  device.model = "Strip Controller";
  device.nickname = "Desk";
  // The nickname "Desk" is non-empty, so device_display_name returns it, and the golden "name"
  // equals "Desk".
  device.name = device_display_name(device.nickname, device.model, "Serial LED controller", "Corvane-Strip_Controller-A1");
  device.description = "Serial LED controller";
  device.id = "Corvane-Strip_Controller-A1";
  device.serial_id = "A1";
  device.device_type = interface::DeviceType::LedStrip;
  device.active_controller_id = "corvane_serial";
  device.controller_selection_mode = ControllerSelectionMode::Manual;
  // The controller's LocalizedText::plain name serialises as an object with only a "raw" key.
  device.available_controllers = {{"corvane_serial", LocalizedText::plain("Corvane Serial"), true, true}};
  // The third field is std::nullopt and leaves no key in the output; the select info becomes
  // "default" and "options" with "type":"select".
  device.settings.params = {api::dto::DeviceConfigParamInfo{
      "button_action", LocalizedText::plain("Button"), std::nullopt,
      api::dto::DeviceSelectInfo{"device.power.toggle",
                                 {{LocalizedText::plain("softwareAction.device.power.toggle"), "device.power.toggle"}}}}};
  device.settings.values = nlohmann::json{{"button_action", "device.power.toggle"}};
  // 59.5 is exactly representable as a double, so the dump shows it unchanged.
  device.runtime_stats.device_fps = 59.5;
  // The device's own brightness is not following, so value and effective_value are both 80.
  device.brightness = {80, 80, ScopeRef::device(port), false};
  device.mode = device_mode(port);
  device.power = {false, false, ScopeRef::device(port)};

  OutputPort output;
  output.id = "out1";
  output.name = "Output 1";
  output.output_type = interface::SegmentType::Linear;
  output.leds_count = 30;
  // allowed_total_leds is std::nullopt but still appears as null here, unlike the omitted optional
  // keys of an output or segment.
  output.capabilities = {true, 1, 300, std::nullopt};
  output.default_effect = "wave";
  output.brightness = inherited_brightness(port);
  output.mode = inherited_mode(port);
  output.power = inherited_power(port);

  // An empty transform and absent matrix and image leave those keys out, as the s1 golden entry
  // shows.
  Segment linear{"s1", "Left", interface::SegmentType::Linear, 10, std::nullopt, std::nullopt, {},
                 inherited_brightness(port), inherited_mode(port), inherited_power(port)};
  // The 2×2 matrix keeps its map order {0, 1, 3, 2}. The transform {false, true} serialises as
  // only flip_vertical, because unset flags are dropped. Segment-scoped refs give effective_from
  // with all three keys.
  Segment grid{"s2", "Grid", interface::SegmentType::Matrix, 4, interface::MatrixMap{2, 2, {0, 1, 3, 2}}, "grid.png",
               {false, true}, {50, 50, ScopeRef::segment(port, "out1", "s2"), false},
               {"stars", true, "stars", true, nlohmann::json::object(), ScopeRef::segment(port, "out1", "s2")},
               {true, true, ScopeRef::segment(port, "out1", "s2")}};
  output.segments = {linear, grid};
  device.outputs = {output};
  return device;
}

// Fails on any added, removed or renamed key in the device, output or segment records, so the
// literal must change together with to_value.
TEST(DeviceDto, GoldenWithOutputsAndSegments) {
  EXPECT_EQ(value_text(sample_device()), R"({
  "active_controller_id": "corvane_serial",
  "available_controllers": [
    {
      "id": "corvane_serial",
      "is_active": true,
      "is_native": true,
      "name": {
        "raw": "Corvane Serial"
      }
    }
  ],
  "brightness": {
    "effective_from": {
      "port": "/dev/ttyACM0"
    },
    "effective_value": 80,
    "is_following": false,
    "value": 80
  },
  "controller_selection_mode": "manual",
  "description": "Serial LED controller",
  "device_type": "LedStrip",
  "disabled": false,
  "id": "Corvane-Strip_Controller-A1",
  "manufacturer": "Corvane",
  "mode": {
    "effective_effect_id": "wave",
    "effective_from": {
      "port": "/dev/ttyACM0"
    },
    "effective_is_paused": false,
    "effective_params": {
      "speed": 3
    },
    "selected_effect_id": "wave",
    "selected_is_paused": false
  },
  "model": "Strip Controller",
  "name": "Desk",
  "nickname": "Desk",
  "outputs": [
    {
      "brightness": {
        "effective_from": {
          "port": "/dev/ttyACM0"
        },
        "effective_value": 80,
        "is_following": true,
        "value": 100
      },
      "capabilities": {
        "allowed_total_leds": null,
        "editable": true,
        "max_total_leds": 300,
        "min_total_leds": 1
      },
      "default_effect": "wave",
      "id": "out1",
      "leds_count": 30,
      "mode": {
        "effective_effect_id": "wave",
        "effective_from": {
          "port": "/dev/ttyACM0"
        },
        "effective_is_paused": false,
        "effective_params": {
          "speed": 3
        },
        "selected_effect_id": null,
        "selected_is_paused": false
      },
      "name": "Output 1",
      "output_type": "Linear",
      "power": {
        "effective_from": {
          "port": "/dev/ttyACM0"
        },
        "effective_is_off": false,
        "selected_is_off": false
      },
      "segments": [
        {
          "brightness": {
            "effective_from": {
              "port": "/dev/ttyACM0"
            },
            "effective_value": 80,
            "is_following": true,
            "value": 100
          },
          "id": "s1",
          "leds_count": 10,
          "mode": {
            "effective_effect_id": "wave",
            "effective_from": {
              "port": "/dev/ttyACM0"
            },
            "effective_is_paused": false,
            "effective_params": {
              "speed": 3
            },
            "selected_effect_id": null,
            "selected_is_paused": false
          },
          "name": "Left",
          "power": {
            "effective_from": {
              "port": "/dev/ttyACM0"
            },
            "effective_is_off": false,
            "selected_is_off": false
          },
          "segment_type": "Linear"
        },
        {
          "brightness": {
            "effective_from": {
              "output_id": "out1",
              "port": "/dev/ttyACM0",
              "segment_id": "s2"
            },
            "effective_value": 50,
            "is_following": false,
            "value": 50
          },
          "id": "s2",
          "image_url": "grid.png",
          "leds_count": 4,
          "matrix": {
            "height": 2,
            "map": [
              0,
              1,
              3,
              2
            ],
            "width": 2
          },
          "mode": {
            "effective_effect_id": "stars",
            "effective_from": {
              "output_id": "out1",
              "port": "/dev/ttyACM0",
              "segment_id": "s2"
            },
            "effective_is_paused": true,
            "effective_params": {},
            "selected_effect_id": "stars",
            "selected_is_paused": true
          },
          "name": "Grid",
          "power": {
            "effective_from": {
              "output_id": "out1",
              "port": "/dev/ttyACM0",
              "segment_id": "s2"
            },
            "effective_is_off": true,
            "selected_is_off": true
          },
          "segment_type": "Matrix",
          "transform": {
            "flip_vertical": true
          }
        }
      ]
    }
  ],
  "port": "/dev/ttyACM0",
  "power": {
    "effective_from": {
      "port": "/dev/ttyACM0"
    },
    "effective_is_off": false,
    "selected_is_off": false
  },
  "runtime_stats": {
    "device_fps": 59.5
  },
  "serial_id": "A1",
  "settings": {
    "params": [
      {
        "default": "device.power.toggle",
        "key": "button_action",
        "label": {
          "raw": "Button"
        },
        "options": [
          {
            "label": {
              "raw": "softwareAction.device.power.toggle"
            },
            "value": "device.power.toggle"
          }
        ],
        "type": "select"
      }
    ],
    "values": {
      "button_action": "device.power.toggle"
    }
  }
})");
}

// A conflicting process that is not ignored disables the device. The output drops "settings",
// empties "outputs" to [], and adds disabled_reason and conflict_state.
TEST(DeviceDto, DisabledDeviceShowsNoSettingsAndNoOutputs) {
  auto device = sample_device();
  // Set directly on the device and echoed unchanged under conflict_metadata.
  device.conflict_metadata = {{"vendor-lights.exe"}, "https://example.org/conflicts"};
  apply_conflict(device, {"vendor-lights.exe"}, false);

  const auto value = record::to_value(device);
  EXPECT_TRUE(value.at("disabled").get<bool>());
  EXPECT_EQ(value.at("disabled_reason").dump(), R"({"kind":"process_conflicting","processes":["vendor-lights.exe"]})");
  EXPECT_EQ(value.at("conflict_state").dump(), R"({"active_processes":["vendor-lights.exe"],"ignored":false})");
  EXPECT_EQ(value.at("conflict_metadata").dump(),
            R"({"conflicting_processes":["vendor-lights.exe"],"troubleshooting_url":"https://example.org/conflicts"})");
  EXPECT_FALSE(value.contains("settings"));
  EXPECT_EQ(value.at("outputs"), nlohmann::json::array());
  // The device scope's own states are still given.
  EXPECT_TRUE(value.contains("brightness"));
  EXPECT_TRUE(value.contains("mode"));
  EXPECT_TRUE(value.contains("power"));

  // Once the user ignores the conflict the device is enabled again, and the conflict still shows.
  device = sample_device();
  // The same running process with ignored set to true keeps conflict_state but with
  // "ignored":true.
  apply_conflict(device, {"vendor-lights.exe"}, true);
  const auto ignored = record::to_value(device);
  EXPECT_FALSE(ignored.at("disabled").get<bool>());
  EXPECT_FALSE(ignored.contains("disabled_reason"));
  EXPECT_EQ(ignored.at("conflict_state").dump(), R"({"active_processes":["vendor-lights.exe"],"ignored":true})");
  EXPECT_TRUE(ignored.contains("settings"));
  EXPECT_EQ(ignored.at("outputs").size(), 1u);
}

// A second apply_conflict with no running processes clears what the first call set, whatever the
// ignored flag is.
TEST(DeviceDto, NoConflictStateWithoutRunningProcesses) {
  // Both flag values are covered, since the cleared state must not depend on it.
  for (const bool ignored_by_user : {false, true}) {
    SCOPED_TRACE(ignored_by_user);
    auto device = sample_device();
    apply_conflict(device, {"vendor-lights.exe"}, false);
    apply_conflict(device, {}, ignored_by_user);
    const auto value = record::to_value(device);
    EXPECT_FALSE(value.at("disabled").get<bool>());
    EXPECT_FALSE(value.contains("disabled_reason"));
    EXPECT_FALSE(value.contains("conflict_state"));
    EXPECT_FALSE(value.contains("conflict_metadata"));
  }
}

// Fallback order is nickname, then model, then description, then the last argument. Empty strings
// count as missing just like std::nullopt. For example, nullopt, "" and "Description" give
// "Description", and all empties give the fallback.
TEST(DeviceDto, DisplayName) {
  struct Case {
    std::optional<std::string> nickname;
    std::string model;
    std::string description;
    std::string expected;
  };
  const Case cases[] = {
      {"Desk", "Model", "Description", "Desk"},
      {"", "Model", "Description", "Model"},
      {std::nullopt, "Model", "Description", "Model"},
      {std::nullopt, "", "Description", "Description"},
      {std::nullopt, "", "", "Acme-Strip-unknown"},
      {"", "", "", "Acme-Strip-unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(device_display_name(c.nickname, c.model, c.description, "Acme-Strip-unknown"), c.expected);
  }
}

// The translations A, Z, B, Y are chosen to disagree with the raw order. Passing therefore depends
// on comparing raw strings as unsigned bytes: '9' is 0x39, 'Z' is 0x5a, 'a' is 0x61, and the last
// name starts with 0xc3.
TEST(DeviceDto, ControllersSortByRawNameBytes) {
  // Builds an option whose raw name and one "de" translation differ, with both flags false.
  auto named = [](std::string id, std::string raw, std::string translation) {
    return DeviceControllerOption{std::move(id), LocalizedText{std::move(raw), {{"de", std::move(translation)}}}, false,
                                  false};
  };
  std::vector<DeviceControllerOption> options{
      named("lower", "alpha", "A"), named("upper", "Zeta", "Z"), named("accent", "\xc3\x89" "clair", "B"),
      named("digit", "9 Lights", "Y"),
  };
  sort_controller_options(options);
  std::vector<std::string> ids;
  for (const auto& option : options) ids.push_back(option.id);
  // Digits before capitals before small letters before bytes above 0x7f; translations do not count.
  EXPECT_EQ(ids, (std::vector<std::string>{"digit", "upper", "lower", "accent"}));
}

// NaN, +inf and -inf all serialise as null, both for the bare stats record and inside a device.
TEST(DeviceDto, NonFiniteFrameRateIsNull) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (const double fps : cases) {
    SCOPED_TRACE(fps);
    EXPECT_EQ(record::to_value(DeviceRuntimeStats{fps}).dump(), R"({"device_fps":null})");
    auto device = sample_device();
    device.runtime_stats.device_fps = fps;
    EXPECT_TRUE(record::to_value(device).at("runtime_stats").at("device_fps").is_null());
  }
  // Zero stays a number, so only non-finite values are nulled.
  EXPECT_EQ(record::to_value(DeviceRuntimeStats{0.0}).dump(), R"({"device_fps":0.0})");
}

TEST(DeviceDto, ScopeRefsAndOptionalKeys) {
  // A ScopeRef emits keys only for the levels it names: port alone, then output_id, then
  // segment_id.
  EXPECT_EQ(record::to_value(ScopeRef::device("p")).dump(), R"({"port":"p"})");
  EXPECT_EQ(record::to_value(ScopeRef::output("p", "o")).dump(), R"({"output_id":"o","port":"p"})");
  EXPECT_EQ(record::to_value(ScopeRef::segment("p", "o", "s")).dump(), R"({"output_id":"o","port":"p","segment_id":"s"})");

  // A scope with no own brightness reports 100; nothing resolved means no source.
  EXPECT_EQ(record::to_value(ScopeBrightnessState{}).dump(),
            R"({"effective_from":null,"effective_value":100,"is_following":false,"value":100})");
  // A default mode has null effect ids, both paused flags false, and an empty params object rather
  // than null.
  EXPECT_EQ(record::to_value(ScopeModeState{}).dump(),
            R"({"effective_effect_id":null,"effective_from":null,"effective_is_paused":false,"effective_params":{},)"
            R"("selected_effect_id":null,"selected_is_paused":false})");

  // Only id and name are set, so every optional key must be absent.
  OutputPort output;
  output.id = "o";
  output.name = "O";
  const auto value = record::to_value(output);
  for (const char* key : {"nickname", "matrix", "transform", "default_effect"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(value.contains(key));
  }
  // Setting one flag makes "transform" appear, listing only that flag.
  output.transform.flip_horizontal = true;
  EXPECT_EQ(record::to_value(output).at("transform").dump(), R"({"flip_horizontal":true})");
}

TEST(DeviceDto, ScreenAndAudioStates) {
  // custom_rect(1, 2, 3, 4) maps to x 1, y 2, width 3 and height 4. A nullopt selected index shows
  // as null, and a default-constructed selected region serialises as kind "full".
  const ScopeScreenState screen{std::nullopt, 1, ScopeRef::device("p"), {}, api::dto::ScreenRegion::custom_rect(1, 2, 3, 4)};
  EXPECT_EQ(record::to_value(screen).dump(),
            R"({"effective_from":{"port":"p"},"effective_index":1,)"
            R"("effective_region":{"height":4,"kind":"custom","width":3,"x":1,"y":2},)"
            R"("selected_index":null,"selected_region":{"kind":"full"}})");

  // Selected and effective index are both 2, sourced from output "o".
  EXPECT_EQ(record::to_value(ScopeAudioDeviceState{2, 2, ScopeRef::output("p", "o")}).dump(),
            R"({"effective_from":{"output_id":"o","port":"p"},"effective_index":2,"selected_index":2})");

  // Only is_following is set, so value and effective_value both show the default processing
  // settings.
  ScopeAudioProcessingState audio;
  audio.is_following = true;
  EXPECT_EQ(record::to_value(audio).dump(),
            R"({"effective_from":null,"effective_value":{"amplitude":100.0,"averageMode":"binning","averageSize":8,)"
            R"("decay":80.0,"filterConstant":1.0,"normalizationOffset":0.04,"normalizationScale":0.5,"windowMode":"none"},)"
            R"("is_following":true,"value":{"amplitude":100.0,"averageMode":"binning","averageSize":8,"decay":80.0,)"
            R"("filterConstant":1.0,"normalizationOffset":0.04,"normalizationScale":0.5,"windowMode":"none"}})");
}

TEST(DeviceDto, LedLocks) {
  // locked_led_count is the number of entries passed, here 2. An empty colour {} serialises as r,
  // g and b all 0, and {255, 0, 16} maps to r, g and b in that order.
  const auto locks = OutputLedLocks::of("p", "o", {{3, "ext.weather", {255, 0, 16}}, {7, "ext.weather", {}}});
  EXPECT_EQ(locks.locked_led_count, 2u);
  EXPECT_EQ(record::to_value(locks).dump(),
            R"({"locked_led_count":2,"locked_leds":[{"color":{"b":16,"g":0,"r":255},"led_index":3,"owner":"ext.weather"},)"
            R"({"color":{"b":0,"g":0,"r":0},"led_index":7,"owner":"ext.weather"}],"output_id":"o","port":"p"})");
}

}  // namespace
}  // namespace manager::dto
