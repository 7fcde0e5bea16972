#pragma once

// A kit controller of the family whose firmware has a hardware mode: it reports the controller id
// "corvane_strand_hid" and declares "hardware_enabled" with a few firmware-effect settings. Its
// script records every settings map the service pushes (settings_updates).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/fake_controller.h"

namespace interface::test_support {

inline std::vector<ControllerDeviceConfigParam> strand_hid_settings() {
  return {
      ControllerDeviceConfigParam::declare("hardware_enabled", "Hardware mode", std::nullopt, ToggleParamKind{false}),
      ControllerDeviceConfigParam::declare(
          "effect_scope", "Effect scope", "Firmware",
          SelectParamKind{std::vector<ControllerConfigSelectOption>{{"Loop", "loop"}, {"Single", "single"}}, "loop"}),
      ControllerDeviceConfigParam::declare(
          "target_channel", "Channel", "Firmware",
          SelectParamKind{std::vector<ControllerConfigSelectOption>{{"All", "all"}, {"One", "1"}}, "all"}),
      ControllerDeviceConfigParam::declare("loop_effect", "Loop effect", "Firmware", SliderParamKind{0, 50, 1, 4}),
      ControllerDeviceConfigParam::declare("brightness", "Brightness", "Firmware", SliderParamKind{0, 255, 1, 100}),
  };
}

inline std::unique_ptr<ScriptedController> strand_hid_controller(std::vector<OutputPortDefinition> outputs,
                                                                 std::string path = "/dev/hidraw7") {
  auto controller = std::make_unique<ScriptedController>();
  controller->id = "corvane_strand_hid";
  controller->port = "hid:" + path;
  controller->path = std::move(path);
  controller->manufacturer_text = "Strand";
  controller->model_text = "Strand HID";
  controller->output_defs = std::move(outputs);
  controller->script->settings = strand_hid_settings();
  return controller;
}

}  // namespace interface::test_support
