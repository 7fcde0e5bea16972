#pragma once

// Compiled-in drivers for scans in tests: a driver that makes a kit controller for the candidates
// it accepts, added to the driver list for the life of a ScopedControllerDrivers.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kit/fake_controller.h"
#include "manager/inventory/hardware_candidates.h"

namespace test_support {

// Makes the controller of a candidate, or nullptr to decline it.
using FakeControllerMaker =
    std::function<std::unique_ptr<interface::test_support::FakeController>(const interface::HardwareCandidate&)>;

inline inventory::ControllerMetadata fake_driver(std::string id, FakeControllerMaker make) {
  return inventory::ControllerMetadata{
      .id = std::move(id),
      .create = [make = std::move(make)](const interface::HardwareCandidate& candidate)
          -> std::expected<std::unique_ptr<interface::Controller>, std::string> { return make(candidate); },
  };
}

// A driver that fails every candidate with this text.
inline inventory::ControllerMetadata failing_driver(std::string id, std::string error) {
  return inventory::ControllerMetadata{
      .id = std::move(id),
      .create = [error = std::move(error)](const interface::HardwareCandidate&)
          -> std::expected<std::unique_ptr<interface::Controller>, std::string> { return std::unexpected(error); },
  };
}

// A scripted kit controller for the candidate: its port and path are the candidate's id, its serial
// id the given one; one output of `leds` LEDs.
inline std::unique_ptr<interface::test_support::ScriptedController> controller_for(
    const interface::HardwareCandidate& candidate, std::string serial = "0001", std::uint64_t leds = 8) {
  auto controller = std::make_unique<interface::test_support::ScriptedController>();
  controller->port = candidate.id();
  controller->path = candidate.id();
  controller->serial_text = std::move(serial);
  controller->output_defs = {interface::test_support::fake_output("strip", leds)};
  return controller;
}

}  // namespace test_support
