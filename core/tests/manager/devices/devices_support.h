#pragma once

// A lighting manager on a temp profile whose scans read a scripted machine: every serial port and
// HID device the machine shows is taken by a kit driver, whose controllers keep one script per
// controller port across re-creations, so tests can count disconnects and frames.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/fake_controller_driver.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/devices/reconcile.h"
#include "manager/runner_lifecycle.h"

namespace devices_test {

using interface::test_support::FakeController;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;
using manager::CandidateOrigin;
using manager::DeviceTable;
using manager::ManagedDevice;

class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() {
    profile.catalog->add("Rainbow");
    manager()->set_hardware_enumerator(machine);
    drivers.add(test_support::fake_driver("kit", [this](const interface::HardwareCandidate& candidate) {
      return make_controller(candidate);
    }));
  }
  // The devices go while the scripted drivers are still in place.
  ~DevicesTest() override { profile.release_devices(); }

  std::shared_ptr<manager::LightingManager> manager() { return profile.manager(); }

  // The script shared by every controller made for this port.
  std::shared_ptr<FakeControllerScript> script(const std::string& port) {
    std::lock_guard lock(mutex_);
    auto& slot = scripts_[port];
    if (!slot) slot = std::make_shared<FakeControllerScript>();
    return slot;
  }

  // The kit driver refuses these ports.
  void refuse(std::string port) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(port));
  }

  int disconnects(const std::string& port) {
    return script(port)->with([](FakeControllerScript& s) { return s.disconnects; });
  }

  template <class F>
  auto with_device(const std::string& port, F&& fn) {
    return manager()->devices->with_lock([&](DeviceTable& table) { return fn(table.at(port)); }).value();
  }
  bool has_device(const std::string& port) {
    return manager()->devices->with_lock([&](DeviceTable& table) { return table.contains(port); }).value();
  }
  bool has_runner(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) { return d.runner.has_value() && d.runner->is_running(); });
  }
  std::vector<std::string> candidate_ports(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) {
      std::vector<std::string> ports;
      for (const auto& [key, candidate] : d.candidates) ports.push_back(key);
      std::sort(ports.begin(), ports.end());
      return ports;
    });
  }
  std::string active(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) { return d.active_controller_port; });
  }

  static std::vector<std::string> fields(const logging::CaptureSink& sink, std::string_view message,
                                         std::string_view field) {
    return test_support::logged_fields(sink, message, field);
  }

  test_support::TempProfile profile;
  std::shared_ptr<test_support::ScriptedEnumerator> machine = std::make_shared<test_support::ScriptedEnumerator>();
  inventory::ScopedControllerDrivers drivers;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();

 private:
  std::unique_ptr<FakeController> make_controller(const interface::HardwareCandidate& candidate) {
    {
      std::lock_guard lock(mutex_);
      if (refused_.contains(candidate.id())) return nullptr;
    }
    // Each port is its own physical device: its serial id is the port.
    auto controller = test_support::controller_for(candidate, candidate.id());
    controller->script = script(candidate.id());
    return controller;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeControllerScript>> scripts_;
  std::set<std::string> refused_;
};

// A kit controller outside any scan (network and extension devices, second interfaces).
inline std::unique_ptr<ScriptedController> controller(std::string port, std::string path, std::string id = "acme.strip",
                                                      std::string serial = "0001") {
  auto c = std::make_unique<ScriptedController>();
  c->port = std::move(port);
  c->path = std::move(path);
  c->id = std::move(id);
  c->serial_text = std::move(serial);
  c->output_defs = {interface::test_support::fake_output("strip", 8)};
  return c;
}

}  // namespace devices_test
