/*
 * Tests for Lua extension devices. They cover how `ext.register_device` turns a Lua table into a
 * device record, which inputs fail without leaving anything behind, how a registration joins a
 * scanned device, how removal is limited to the extension's own devices, the record clients read
 * as JSON, and the frames a clear or a running effect delivers. `ExtDevices` drives an installed
 * extension through `eval`/`run`/`error_of` on the test thread. `ExtDeviceFrames` runs a real
 * extension on its own thread, so the extension must be started before it is used and stopped
 * before its devices are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extension/lua/ext_support.h"
#include "extension/lua/thread.h"
#include "kit/eventually.h"
#include "kit/extension_devices.h"
#include "kit/fake_controller.h"
#include "kit/log_fields.h"
#include "logging/logging.h"
#include "manager/operations/effect_power.h"
#include "telemetry/telemetry.h"

namespace lua_extension::test {
namespace {

using plugin::extension::ProxyDeviceInfo;
using plugin::extension::ProxyOutputInfo;
using ::test_support::logged_fields;
using ::test_support::registered_device;

// The maximum total LED count that the expected default outputs are built with. It is the largest
// value a signed 64-bit integer holds.
constexpr std::uint64_t NO_MAXIMUM = 0x7fff'ffff'ffff'ffffULL;

class ExtDevices : public ExtTest {
 protected:
  // Every test starts with the extension installed. The destructor body runs before the base
  // `ExtTest` is destroyed, so devices are released while what the base holds still exists.
  ExtDevices() { install_ok(); }
  ~ExtDevices() override { profile.release_devices(); }

  manager::LightingManager& lighting() { return *profile.manager(); }

  // Counts broadcast events whose name matches exactly. The tests use it to count
  // "devices-changed" announcements, which grow by one per successful registration or removal.
  std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& event : broadcaster->events()) n += event.name == name ? 1 : 0;
    return n;
  }
  // Returns the telemetry event names in the order they were recorded, so the tests check the
  // sequence as well as the count.
  std::vector<std::string> tracked_names() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : tracked.events()) out.push_back(name);
    return out;
  }

  // A device of a scanned controller under the port (also its device path).
  void add_scanned(const std::string& port, const std::string& plugin = "fake_plugin") {
    // The port doubles as the device path, so a later registration naming this path as
    // `device_path` finds the device. It has one 4-LED output "strip" and is added without an
    // extension origin, unlike the foreign device built in
    // `OnlyTheExtensionsOwnDevicesAreRemoved`.
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = port;
    controller->path = port;
    controller->plugin = plugin;
    controller->output_defs = {interface::test_support::fake_output("strip", 4)};
    profile.add_device(std::move(controller));
  }

  telemetry::TrackCapture tracked;
  logging::CaptureSink sink;
};

// The record a registration with only a controller port and this plugin id is expected to produce.
// Each case below edits a copy of it.
ProxyDeviceInfo defaults(const std::string& port, const std::string& plugin_id) {
  return ::test_support::registration_defaults(port, plugin_id);
}

ProxyOutputInfo default_output() { return ::test_support::default_output(NO_MAXIMUM); }

// Each case registers under port "r", compares the stored record with the defaults after the
// case's edits, then removes "r" so the next case registers fresh instead of hitting an existing
// port.
TEST_F(ExtDevices, RegistrationKeysDefaultsAndRules) {
  struct Case {
    std::string table;
    std::function<void(ProxyDeviceInfo&)> change;  // applied to the defaults of controller port "r"
  };
  const std::vector<Case> cases = {
      {"{controller_port = 'r'}", [](ProxyDeviceInfo&) {}},
      {"{controller_port = 'r', device_path = '/dev/lamp', model = 'M1', serial_id = 'S', controller_id = 'c'}",
       [](ProxyDeviceInfo& i) {
         i.device_path = "/dev/lamp";
         i.model = "M1";
         i.description = "M1";  // the model
         i.serial_id = "S";
         i.controller_id = "c";
       }},
      {"{controller_port = 'r', vendor = 'V'}", [](ProxyDeviceInfo& i) { i.manufacturer = "V"; }},
      {"{controller_port = 'r', manufacturer = {}, vendor = 'V'}", [](ProxyDeviceInfo& i) { i.manufacturer = "V"; }},
      {"{controller_port = 'r', manufacturer = 7, vendor = 'V', description = 'd', model = 'm'}",
       [](ProxyDeviceInfo& i) {
         // A number manufacturer is kept as its text and wins over `vendor`. A table manufacturer
         // (the case above) falls back to `vendor`. An explicit description wins over the model,
         // which otherwise supplies it.
         i.manufacturer = "7";
         i.model = "m";
         i.description = "d";
       }},
      {"{controller_port = 'r', device_type = 'LED_Strip'}",
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::LedStrip; }},
      {"{controller_port = 'r', device_type = 'led-strip'}", [](ProxyDeviceInfo&) {}},  // no hyphens: Light
      {"{controller_port = 'r', device_type = 'memory'}",
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::Dram; }},
      {"{controller_port = 'r', device_type = 'Unknown'}",
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::Unknown; }},
      {"{controller_port = 'r', device_type = 'lamp'}", [](ProxyDeviceInfo&) {}},
      {"{controller_port = 'r', image_url = '  http://img  ', troubleshooting_url = ' http://help '}",
       [](ProxyDeviceInfo& i) {
         // URLs are trimmed. The next case shows that a blank or empty URL leaves the default in
         // place.
         i.image_url = "http://img";
         i.troubleshooting_url = "http://help";
       }},
      {"{controller_port = 'r', image_url = '   ', troubleshooting_url = ''}", [](ProxyDeviceInfo&) {}},
      {"{controller_port = 'r', conflicting_processes = {' b.exe', 'a.exe', 'b.exe', ''}}",
       [](ProxyDeviceInfo& i) { i.conflicting_processes = {"a.exe", "b.exe"}; }},
      {"{controller_port = 'r', conflicting_processes = ' x.exe '}",
       [](ProxyDeviceInfo& i) { i.conflicting_processes = {"x.exe"}; }},
      {"{controller_port = 'r', outputs = 'none'}", [](ProxyDeviceInfo&) {}},
      {"{controller_port = 'r', outputs = {'skip', {}}}",
       [](ProxyDeviceInfo& i) { i.outputs = {default_output()}; }},
      {"{controller_port = 'r', outputs = {{id = 'o', name = 'Main', leds_count = 30, output_type = 'MATRIX', "
       "editable = 0, min_total_leds = -3, max_total_leds = -1, allowed_total_leds = {10, -1, 'x', 20}, "
       "matrix = {width = 2, height = 1, map = {1, -7}}, default_effect = 'fire'}}}",
       [](ProxyDeviceInfo& i) {
         // Negative min/max totals read as 0. Negative and non-number entries leave
         // `allowed_total_leds`, e.g. {10, -1, 'x', 20} gives {10, 20}. A matrix cell below -1 is
         // stored as -1.
         ProxyOutputInfo o;
         o.id = "o";
         o.name = "Main";
         o.leds_count = 30;
         o.output_type = interface::SegmentType::Matrix;
         o.editable = true;  // 0 is true in Lua
         o.min_total_leds = 0;
         o.max_total_leds = 0;
         o.allowed_total_leds = std::vector<std::uint64_t>{10, 20};
         o.matrix = interface::MatrixMap{2, 1, {1, -1}};
         o.default_effect = "fire";
         i.outputs = {o};
       }},
      {"{controller_port = 'r', outputs = {{id = 'p', output_type = 'preset', leds_count = -4, "
       "allowed_total_leds = {-1}, matrix = {width = 2, height = 1}}}}",
       [](ProxyDeviceInfo& i) {
         // A negative `leds_count` keeps the default count, and a missing name takes the output
         // id.
         ProxyOutputInfo o = default_output();
         o.id = "p";
         o.name = "p";
         i.outputs = {o};  // preset reads as linear, no usable totals, no matrix
       }},
      {"{controller_port = 'r', outputs = {{leds_count = 65536, max_total_leds = 100}}}",
       [](ProxyDeviceInfo& i) {
         // 65536 LEDs is accepted while 65537 fails in `RegistrationFailuresChangeNothing`, so the
         // limit is inclusive. An explicit `max_total_leds` may be below `leds_count`.
         ProxyOutputInfo o = default_output();
         o.leds_count = 65536;
         o.max_total_leds = 100;
         i.outputs = {o};
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(eval("ext.register_device(" + c.table + ")"), "r") << c.table;
    auto expected = defaults("r", id);
    c.change(expected);
    const auto got = registered_device(lighting(), "r");
    ASSERT_TRUE(got.has_value()) << c.table;
    EXPECT_TRUE(*got == expected) << c.table;
    // The removal must succeed, or the next case's registration of "r" would meet the old device.
    ASSERT_TRUE(run("ext.remove_extension_device('r')").has_value()) << c.table;
  }
  // A number is taken as its text.
  EXPECT_EQ(eval("ext.register_device({controller_port = 12})"), "12");
}

// Each bad table raises a Lua error naming the problem: a wrong `conflicting_processes` type, a
// count over the limit, a missing `controller_port` (nil to String), or a string passed instead of
// a table. None leaves a device or a "devices-changed" event.
TEST_F(ExtDevices, RegistrationFailuresChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{controller_port = 'r', conflicting_processes = true}", "Expected string or string array, got Boolean(true)"},
      {"{controller_port = 'r', outputs = {{leds_count = 65537}}}", "leds_count 65537 exceeds maximum 65536"},
      {"{controller_port = 'r', conflicting_processes = {'a', {}}}", "error converting Lua table to String"},
      {"{device_path = 'x'}", "error converting Lua nil to String"},
      {"'r'", "error converting Lua string to table"},
  };
  for (const auto& [table, error] : cases) {
    // Matched as a substring, since the raised error carries more text than the conversion
    // message.
    const auto failure = error_of("ext.register_device(" + table + ")");
    EXPECT_NE(failure.find(error), std::string::npos) << table << ": " << failure;
  }
  EXPECT_TRUE(::test_support::device_ports(lighting()).empty());
  EXPECT_EQ(count_events("devices-changed"), 0u);
}

TEST_F(ExtDevices, OutcomesOfARegistration) {
  // A scanned device whose path the later registrations reuse.
  add_scanned("/dev/ttyLAMP");
  // A new device under the controller port, restored, announced and recorded.
  EXPECT_EQ(eval("ext.register_device({controller_port = 'ext:a'})"), "ext:a");
  EXPECT_EQ(::test_support::device_ports(lighting()), (std::vector<std::string>{"/dev/ttyLAMP", "ext:a"}));
  EXPECT_EQ(tracked_names(), std::vector<std::string>{"device_connected"});
  EXPECT_EQ(count_events("devices-changed"), 1u);
  // The same port again: nothing added, nothing recorded, still announced.
  EXPECT_EQ(eval("ext.register_device({controller_port = 'ext:a', device_path = '/dev/ttyLAMP'})"), "ext:a");
  EXPECT_EQ(::test_support::device_ports(lighting()), (std::vector<std::string>{"/dev/ttyLAMP", "ext:a"}));
  EXPECT_EQ(tracked_names(), std::vector<std::string>{"device_connected"});
  EXPECT_EQ(count_events("devices-changed"), 2u);
  // The path of a scanned device: joins it; the device keeps its port.
  EXPECT_EQ(eval("ext.register_device({controller_port = 'ext:b', device_path = '/dev/ttyLAMP'})"), "ext:b");
  EXPECT_EQ(::test_support::device_ports(lighting()), (std::vector<std::string>{"/dev/ttyLAMP", "ext:a"}));
  EXPECT_EQ(::test_support::candidate_ports(lighting(), "/dev/ttyLAMP"),
            (std::vector<std::string>{"/dev/ttyLAMP", "ext:b"}));
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyLAMP').port"), "/dev/ttyLAMP");
  EXPECT_EQ(tracked_names(), (std::vector<std::string>{"device_connected", "device_connected"}));
  EXPECT_EQ(count_events("devices-changed"), 3u);

  // Removal: the joined candidate leaves, the scanned device stays.
  ASSERT_TRUE(run("ext.remove_extension_device('ext:b')").has_value());
  EXPECT_EQ(::test_support::candidate_ports(lighting(), "/dev/ttyLAMP"), std::vector<std::string>{"/dev/ttyLAMP"});
  ASSERT_TRUE(run("ext.remove_extension_device('ext:a')").has_value());
  EXPECT_EQ(::test_support::device_ports(lighting()), std::vector<std::string>{"/dev/ttyLAMP"});
  EXPECT_EQ(tracked_names(), (std::vector<std::string>{"device_connected", "device_connected", "device_disconnected",
                                                       "device_disconnected"}));
  // Three registrations and two removals each announce once: 3 + 2 = 5.
  EXPECT_EQ(count_events("devices-changed"), 5u);
}

TEST_F(ExtDevices, ARefusedNicknameIsLoggedAndTheDeviceStays) {
  // 65 characters is one over the 64-character nickname limit. The registration still returns its
  // port, and the failure is only logged with the port and error fields.
  const std::string long_name(65, 'n');
  EXPECT_EQ(eval("ext.register_device({controller_port = 'ext:n', nickname = '" + long_name + "'})"), "ext:n");
  EXPECT_EQ(logged_fields(sink, "failed to apply registered device nickname", "err"),
            std::vector<std::string>{"Nickname must be at most 64 characters"});
  EXPECT_EQ(logged_fields(sink, "failed to apply registered device nickname", "port"), std::vector<std::string>{"ext:n"});
  EXPECT_EQ(tracked_names(), std::vector<std::string>{"device_connected"});
  EXPECT_EQ(count_events("devices-changed"), 1u);
  // An accepted nickname is set and saved with the registration.
  EXPECT_EQ(eval("ext.register_device({controller_port = 'ext:m', nickname = ' Desk '})"), "ext:m");
  EXPECT_EQ(eval("ext.get_device_info('ext:m').nickname"), "Desk");
  EXPECT_EQ(eval("ext.get_device_config('ext:m').config.device.nickname"), "Desk");
}

TEST_F(ExtDevices, OnlyTheExtensionsOwnDevicesAreRemoved) {
  add_scanned("/dev/ttyS9");
  add_scanned("ext:other", "com.example.other");
  // An extension device of another extension, made as its registration makes one.
  auto other = std::make_unique<interface::test_support::FakeController>();
  other->port = "ext:theirs";
  other->path = "ext:theirs";
  other->plugin = "com.example.other";
  profile.add_device(std::move(other), manager::CandidateOrigin::Extension);
  // Another extension's device reports "not found", the same message as an unknown port, while a
  // scanned device gets its own message. All three devices survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ext:theirs", "Extension device 'ext:theirs' not found"},
      {"/dev/ttyS9", "Controller '/dev/ttyS9' is not an extension device"},
      {"ext:nowhere", "Extension device 'ext:nowhere' not found"},
  };
  for (const auto& [port, error] : cases) {
    EXPECT_EQ(error_of("ext.remove_extension_device('" + port + "')"), error) << port;
  }
  EXPECT_EQ(::test_support::device_ports(lighting()).size(), 3u);
  EXPECT_EQ(count_events("devices-changed"), 0u);
  EXPECT_TRUE(tracked_names().empty());
}

TEST_F(ExtDevices, TheDeviceRecordAsTheClientsSeeIt) {
  // `ledstrip` (no separator) reads as LedStrip. In the JSON below the id joins manufacturer,
  // model and serial, with the serial's hyphen shown as an underscore.
  ASSERT_EQ(eval("ext.register_device({controller_port = 'ext:golden', device_path = '/virtual/golden', "
                 "manufacturer = 'Acme', model = 'Glow', serial_id = 'G-1', device_type = 'ledstrip', "
                 "image_url = 'https://img/glow.png', conflicting_processes = {'glow.exe'}, "
                 "troubleshooting_url = 'https://help/glow', outputs = {{id = 'strip', name = 'Strip', "
                 "leds_count = 3, editable = true, max_total_leds = 10}}})"),
            "ext:golden");
  // A new device is kept under its device path; the controller port stays the key of its frames.
  EXPECT_EQ(nlohmann::json::parse(json_of("ext.get_devices()")), nlohmann::json::array({nlohmann::json::parse(R"(
{
  "active_controller_id": "extension.com.example.ext",
  "available_controllers": [
    {
      "id": "extension.com.example.ext",
      "is_active": true,
      "is_native": false,
      "name": {
        "raw": "extension.com.example.ext"
      }
    }
  ],
  "brightness": {
    "effective_from": {
      "port": "/virtual/golden"
    },
    "effective_value": 100,
    "is_following": true,
    "value": 100
  },
  "conflict_metadata": {
    "conflicting_processes": [
      "glow.exe"
    ],
    "troubleshooting_url": "https://help/glow"
  },
  "controller_selection_mode": "auto",
  "description": "Glow",
  "device_type": "LedStrip",
  "disabled": false,
  "id": "Acme-Glow-G_1",
  "image_url": "https://img/glow.png",
  "manufacturer": "Acme",
  "mode": {
    "effective_is_paused": false,
    "selected_is_paused": false
  },
  "model": "Glow",
  "name": "Glow",
  "outputs": [
    {
      "brightness": {
        "effective_from": {
          "port": "/virtual/golden"
        },
        "effective_value": 100,
        "is_following": true,
        "value": 100
      },
      "capabilities": {
        "editable": true,
        "max_total_leds": 10,
        "min_total_leds": 0
      },
      "id": "strip",
      "leds_count": 3,
      "mode": {
        "effective_is_paused": false,
        "selected_is_paused": false
      },
      "name": "Strip",
      "output_type": "Linear",
      "power": {
        "effective_is_off": false,
        "selected_is_off": false
      },
      "segments": {}
    }
  ],
  "port": "/virtual/golden",
  "power": {
    "effective_is_off": false,
    "selected_is_off": false
  },
  "runtime_stats": {
    "device_fps": 0.0
  },
  "serial_id": "G-1"
})")}));
}

TEST_F(ExtDevices, ClearDeliversBlackOfEachOutputsCount) {
  ASSERT_EQ(eval("ext.register_device({controller_port = 'ext:c', outputs = {{id = 'a', leds_count = 2}, "
                 "{id = 'b', leds_count = 1}}})"),
            "ext:c");
  // The frame channel the extension would read. The test takes from it directly in place of an
  // extension thread.
  auto& frames = extension->context.frame_rx;
  // Set by the taker once its wait ends, so the polling loop knows when to stop issuing clears.
  std::atomic<bool> taken{false};
  std::optional<plugin::extension::FrameDelivery> got;
  // Waits up to 20 seconds for one delivery and keeps it, if any.
  std::thread taker([&] {
    auto delivery = frames.recv_timeout(std::chrono::seconds(20));
    if (delivery) got = std::move(*delivery);
    taken = true;
  });
  // The channel holds nothing: a clear is taken only while the taker waits.
  EXPECT_TRUE(::test_support::eventually([&] {
    (void)::test_support::with_candidate_controller(lighting(), "ext:c",
                                                    [](interface::Controller& c) { return c.clear().has_value(); });
    // A clear is issued on every poll until the taker has finished, since a clear sent before it
    // waits is not taken.
    return taken.load();
  }));
  // Joined before `got` is read, because the taker thread writes it.
  taker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->device_key, "ext:c");
  // One frame per output in registration order, each all black with that output's LED count: 2 for
  // "a", 1 for "b".
  ASSERT_EQ(got->frames.size(), 2u);
  EXPECT_EQ(got->frames[0].output_id, "a");
  EXPECT_EQ(got->frames[0].colors, std::vector<interface::Color>(2, interface::Color{}));
  EXPECT_EQ(got->frames[1].output_id, "b");
  EXPECT_EQ(got->frames[1].colors, std::vector<interface::Color>(1, interface::Color{}));
}


// A Lua extension on its own thread that registers a 30-LED strip when it starts and reports what
// its frame callback sees through page messages.
class ExtDeviceFrames : public ::testing::Test {
 protected:
  // Stops the extension thread before releasing devices, so the thread no longer runs while they
  // go.
  ~ExtDeviceFrames() override {
    stop();
    profile.release_devices();
  }

  // Adds the kit effect "fx", then splices `frame_callback` into `on_device_frame` after `local s
  // = frames.strip`. It returns only once `on_start` has registered 'ext:strip' and "fx" has been
  // set on it, so frames then flow.
  void start(const std::string& frame_callback) {
    profile.catalog->add("fx");
    const std::string script = R"(
      local M = {}
      function M.on_start()
        ext.register_device({controller_port = 'ext:strip', outputs = {{id = 'strip', leds_count = 30}}})
      end
      function M.on_device_frame(key, frames)
        local s = frames.strip
        )" + frame_callback + R"(
      end
      return M)";
    auto plugin = ::test_support::write_lua_extension(profile.profile(), id, script);
    extension.emplace(::test_support::hand_built_extension(std::move(plugin), profile.manager(), broadcaster));
    // The context is moved into the thread. Afterwards the tests reach the extension only through
    // `request_stop` and the broadcaster.
    thread = std::thread([this] { run_lua_extension_thread(std::move(extension->context)); });
    ASSERT_TRUE(::test_support::eventually([&] { return registered_device(*profile.manager(), "ext:strip").has_value(); }));
    ASSERT_TRUE(manager::set_scope_effect_with_options(*profile.manager(), "ext:strip", std::nullopt, std::nullopt,
                                                       std::string("fx"), broadcaster)
                    .has_value());
  }

  void stop() {
    // Returns early when no thread runs, so a test may stop early and the destructor still call
    // this again.
    if (!thread.joinable()) return;
    // The stop request comes before the join. Without it the join would wait on a thread that runs
    // until asked to stop.
    extension->request_stop();
    thread.join();
  }

  // The page messages of the extension, as JSON.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : broadcaster->events()) {
      // Keeps only this extension's page messages, in broadcast order.
      if (event.name == "ext-page-message:" + id) out.push_back(event.data);
    }
    return out;
  }

  // The ticks of the effect instances made so far.
  int effect_ticks() {
    int ticks = 0;
    // Sums the tick counts of every effect instance created, each read through its record's
    // `with`.
    for (const auto& [effect, record] : profile.catalog->created()) ticks += record->with([](auto& r) { return r.ticks; });
    return ticks;
  }

  std::string id = "com.example.frames";
  ::test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  // Empty until `start` builds the extension.
  std::optional<::test_support::HandBuiltExtension> extension;
  std::thread thread;
};

TEST_F(ExtDeviceFrames, EachFrameCarriesThreeValuesPerLed) {
  // The callback reports the key, the value count, and the first and last LED's three values. For
  // 30 LEDs that is 90 values, with the last LED at 88–90.
  start("ext.page_emit({key = key, n = #s, first = {s[1], s[2], s[3]}, last = {s[88], s[89], s[90]}})");
  ASSERT_TRUE(::test_support::eventually([&] { return reports().size() >= 3; }));
  for (const auto& report : reports()) {
    EXPECT_EQ(report["key"], "ext:strip");
    EXPECT_EQ(report["n"], 90);
  }
  // The kit effect paints 10, 20, 30: a later frame shows it on the first and the last LED.
  ASSERT_TRUE(::test_support::eventually([&] {
    const auto last = reports().back();
    return last["first"] == nlohmann::json{10, 20, 30} && last["last"] == nlohmann::json{10, 20, 30};
  }));
  stop();
  // The device went with the extension.
  EXPECT_FALSE(registered_device(*profile.manager(), "ext:strip").has_value());
}

TEST_F(ExtDeviceFrames, WhileTheCallbackSleepsTheRunnerGoesOnAndItsFramesAreLost) {
  // The first frame sleeps far longer than the test waits; a stop ends the sleep.
  start(R"(
        if not M.slept then
          M.slept = true
          ext.page_emit('asleep')
          ext.sleep(60000)
          ext.page_emit('awake')
        else
          ext.page_emit('frame')
        end)");
  // The first report is "asleep", sent just before the long sleep.
  ASSERT_TRUE(::test_support::eventually([&] { return !reports().empty(); }));
  // Effect ticks at the moment the callback is asleep, the baseline for progress during the sleep.
  const int ticks = effect_ticks();
  // The runner renders on while the extension sleeps in its callback.
  ASSERT_TRUE(::test_support::eventually([&] { return effect_ticks() >= ticks + 10; }));
  EXPECT_EQ(reports(), std::vector<nlohmann::json>{"asleep"});
  // The stop request ends the 60-second sleep, so the callback goes on to emit "awake".
  stop();
  // The frames rendered during the sleep were not kept for later: at most the one offered while
  // the thread took its stop request follows the wake-up.
  const auto seen = reports();
  // Reports run "asleep", "awake", then at most one "frame". Fewer than 12 shows the ten-plus
  // frames rendered during the sleep were not queued for the callback.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], "awake");
  EXPECT_LT(seen.size(), 2u + 10u);
}

}  // namespace
}  // namespace lua_extension::test
