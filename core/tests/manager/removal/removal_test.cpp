/*
 * Tests three manager operations: removing the devices reached by given controller plug-ins,
 * removing an extension's own device, and changing an output's LED count through an extension
 * controller. RemovalTest adds fake controllers to the manager's device table and keeps each
 * fake's script by controller port, so disconnects and LED count changes can still be read after
 * the controller has gone into the manager. The table-driven plug-in test calls reset between
 * cases so that each scenario starts from an empty table. It then checks the returned devices, the
 * table, the fake scripts and the captured log records against the case's expectations.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../devices/devices_support.h"
#include "manager/removal/removal.h"

namespace devices_test {
namespace {

using manager::RemovedDevice;

// The serial given to a fake controller is its device path, so id_of(path) is the identity a
// RemovedDevice for that path carries.
std::string id_of(const std::string& serial) { return interface::build_device_identity("Acme", "Strip", serial); }

// One controller of a scenario: its port, the device path it reaches and its plug-in.
struct Candidate {
  std::string port;
  std::string path;
  std::string plugin;
  // Cases that put a second or third candidate on one path give those candidates their own
  // controller id.
  std::string controller_id = "acme.strip";
};

struct PluginRemovalCase {
  std::string name;
  std::vector<Candidate> candidates;  // added in this order; the first of a device is active
  std::vector<std::string> plugin_ids;
  std::vector<std::string> returned;                         // ports, in the returned order
  std::map<std::string, std::vector<std::string>> remaining;  // device → its candidates afterwards
  std::map<std::string, std::string> active;                  // device → its active candidate afterwards
  std::vector<std::string> rebound;                           // devices bound again
};

class RemovalTest : public DevicesTest {
 protected:
  // Keyed by controller port; filled by add and read after the manager owns the controller.
  std::map<std::string, std::shared_ptr<FakeControllerScript>> scripts;

  void add(const Candidate& c, CandidateOrigin origin = CandidateOrigin::Inventory) {
    // Each device path is its own physical device: the serial id is the path.
    auto made = controller(c.port, c.path, c.controller_id, c.path);
    made->plugin = c.plugin;
    // Every fake gets one "strip" output of 8 LEDs whose count range, as the refusal messages
    // below show, is [1, 64].
    made->output_defs = {interface::test_support::fake_output("strip", 8, {true, 1, 64, std::nullopt})};
    scripts[c.port] = made->script;
    // ASSERT_TRUE here only leaves add, so the caller keeps running; the port is streamed to name
    // the failing candidate.
    ASSERT_TRUE(manager::add_controller(*manager(), std::move(made), origin)) << c.port;
  }

  void reset() {
    (void)manager()->devices->with_lock([](DeviceTable& table) { table.clear(); });
    // Clearing the table releases the devices' runners; waiting here lets them end before the next
    // case starts counting.
    manager::wait_for_released_runners();
    scripts.clear();
  }

  // Sorted so the result can be compared with the keys of a case's remaining map, which std::map
  // also keeps in byte order.
  std::vector<std::string> device_ports() {
    return manager()
        ->devices
        ->with_lock([](DeviceTable& table) {
          std::vector<std::string> ports;
          for (const auto& [port, device] : table) ports.push_back(port);
          std::sort(ports.begin(), ports.end());
          return ports;
        })
        .value();
  }
};

TEST_F(RemovalTest, RemovingByPluginDropsKeepsOrRebindsEachTouchedDevice) {
  // In the port-order case, "/dev/x10" comes before "/dev/x9" because '1' sorts before '9'. The
  // candidate with an empty plug-in keeps its device even though "" is among the ids. In the
  // duplicate-id case, removing plug.a and plug.b leaves p3 active, and the device is listed once.
  const std::vector<PluginRemovalCase> cases = {
      {"the plug-in's candidates are the device's only ones: the device goes",
       {{"p1", "/dev/a", "plug.a"}},
       {"plug.a"},
       {"/dev/a"},
       {},
       {},
       {}},
      {"only the inactive candidate's plug-in: the device keeps its runner and is still returned",
       {{"p1", "/dev/x", "plug.a"}, {"p2", "/dev/x", "plug.b", "b.second"}},
       {"plug.b"},
       {"/dev/x"},
       {{"/dev/x", {"p1"}}},
       {{"/dev/x", "p1"}},
       {}},
      {"the active candidate's plug-in: the device is rebound to the other one",
       {{"p1", "/dev/x", "plug.a"}, {"p2", "/dev/x", "plug.b", "b.second"}},
       {"plug.a"},
       {"/dev/x"},
       {{"/dev/x", {"p2"}}},
       {{"/dev/x", "p2"}},
       {"/dev/x"}},
      {"two plug-ins reaching one device: the device is returned once",
       {{"p1", "/dev/x", "plug.a"}, {"p2", "/dev/x", "plug.b", "b.second"}, {"p3", "/dev/x", "plug.c", "c.third"}},
       {"plug.a", "plug.b", "plug.a"},
       {"/dev/x"},
       {{"/dev/x", {"p3"}}},
       {{"/dev/x", "p3"}},
       {"/dev/x"}},
      {"ports sorted byte by byte; a candidate without a plug-in never matches",
       {{"p9", "/dev/x9", "plug.a"}, {"p10", "/dev/x10", "plug.a"}, {"p1", "/dev/x1", ""}},
       {"plug.a", ""},
       {"/dev/x10", "/dev/x9"},
       {{"/dev/x1", {"p1"}}},
       {{"/dev/x1", "p1"}},
       {}},
      {"no plug-in ids: nothing happens",
       {{"p1", "/dev/a", "plug.a"}},
       {},
       {},
       {{"/dev/a", {"p1"}}},
       {{"/dev/a", "p1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<std::string> paths;
    for (const auto& candidate : c.candidates) {
      add(candidate);
      // Collects each device path once, in first-seen order, so each device is restored once
      // however many candidates it has.
      if (std::find(paths.begin(), paths.end(), candidate.path) == paths.end()) paths.push_back(candidate.path);
    }
    for (const auto& path : paths) {
      // Restoring the configuration starts the device's runner; the asserts make sure every device
      // is running before removal.
      manager::restore_device_config(*manager(), path, events);
      ASSERT_TRUE(has_runner(path));
    }

    // Opened just before the removal so the log fields read below come from that call alone.
    logging::CaptureSink sink;
    const auto removed = manager::remove_devices_by_controller_plugins(*manager(), c.plugin_ids, events);

    std::vector<RemovedDevice> expected;
    for (const auto& port : c.returned) expected.push_back({port, id_of(port)});
    EXPECT_EQ(removed, expected);
    std::vector<std::string> remaining_devices;
    for (const auto& [port, candidates] : c.remaining) remaining_devices.push_back(port);
    EXPECT_EQ(device_ports(), remaining_devices);
    for (const auto& [port, candidates] : c.remaining) {
      EXPECT_EQ(candidate_ports(port), candidates) << port;
      EXPECT_EQ(active(port), c.active.at(port)) << port;
      EXPECT_TRUE(has_runner(port)) << port;
    }
    for (const auto& candidate : c.candidates) {
      // A candidate counts as kept only when the case lists its port among its device's remaining
      // candidates.
      const bool kept = c.remaining.contains(candidate.path) &&
                        std::count(c.remaining.at(candidate.path).begin(), c.remaining.at(candidate.path).end(),
                                   candidate.port) == 1;
      // Every dropped candidate is disconnected exactly once; every kept candidate is never
      // disconnected.
      EXPECT_EQ(scripts[candidate.port]->with([](FakeControllerScript& s) { return s.disconnects; }), kept ? 0 : 1)
          << candidate.port;
    }
    // A device logs a completed lighting state restore only when it was bound again.
    EXPECT_EQ(fields(sink, "device lighting state restore completed", "port"), c.rebound);
    // A device that kept its active candidate keeps its render thread; a rebound one gets a new
    // thread that drives the remaining controller.
    std::vector<std::string> stopped = fields(sink, "device runner stopped", "port");
    for (const auto& [port, candidates] : c.remaining) {
      const bool was_rebound = std::find(c.rebound.begin(), c.rebound.end(), port) != c.rebound.end();
      if (was_rebound) {
        // c.active maps the device to a controller port, which is also the key into scripts, so
        // this waits for the new active controller's first frame.
        EXPECT_TRUE(scripts[c.active.at(port)]->wait_for_frame(1)) << port;
      } else {
        EXPECT_EQ(std::count(stopped.begin(), stopped.end(), port), 0) << port;
      }
    }
  }
}

TEST_F(RemovalTest, TheSinglePluginFormIsTheListFormWithOneId) {
  add({"p1", "/dev/a", "plug.a"});
  add({"p2", "/dev/b", "plug.b"});
  // One id behaves like a list holding it: only /dev/b is returned and removed.
  EXPECT_EQ(manager::remove_devices_by_controller_plugin(*manager(), "plug.b", events),
            (std::vector<RemovedDevice>{{"/dev/b", id_of("/dev/b")}}));
  EXPECT_EQ(device_ports(), (std::vector<std::string>{"/dev/a"}));
}

TEST_F(RemovalTest, AnExtensionRemovesOnlyItsOwnDevices) {
  add({"serial", "/dev/ttyACM0", "kit"});
  add({"ext.one:1", "ext.one:1", "ext.one"}, CandidateOrigin::Extension);
  add({"ext.two:1", "ext.two:1", "ext.two"}, CandidateOrigin::Extension);

  struct Case {
    std::string controller_port;
    std::string caller;
    std::string error;
  };
  // Another extension's device is reported as not found, with the same message as a port that does
  // not exist. A non-extension controller gets its own message.
  const std::vector<Case> refused = {
      {"nowhere", "ext.one", "Extension device 'nowhere' not found"},
      {"serial", "ext.one", "Controller 'serial' is not an extension device"},
      {"ext.two:1", "ext.one", "Extension device 'ext.two:1' not found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.controller_port);
    const auto result = manager::remove_extension_device(*manager(), c.controller_port, c.caller, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // No refused call removed anything.
  EXPECT_EQ(device_ports(), (std::vector<std::string>{"/dev/ttyACM0", "ext.one:1", "ext.two:1"}));

  EXPECT_EQ(manager::remove_extension_device(*manager(), "ext.one:1", "ext.one", events),
            (RemovedDevice{"ext.one:1", id_of("ext.one:1")}));
  // The removed extension controller is disconnected once.
  EXPECT_EQ(scripts["ext.one:1"]->with([](FakeControllerScript& s) { return s.disconnects; }), 1);
  EXPECT_EQ(device_ports(), (std::vector<std::string>{"/dev/ttyACM0", "ext.two:1"}));
  // A second removal of the same port fails, because the first one already dropped the device.
  EXPECT_EQ(manager::remove_extension_device(*manager(), "ext.one:1", "ext.one", events).error(),
            "Extension device 'ext.one:1' not found");
}

TEST_F(RemovalTest, AnExtensionUpdatesAnOutputOfItsOwnDevice) {
  add({"serial", "/dev/ttyACM0", "kit"});
  // Two controllers of the extension reach one device; the first is active.
  add({"ext.one:1", "ext.one:dev", "ext.one"}, CandidateOrigin::Extension);
  add({"ext.one:2", "ext.one:dev", "ext.one"}, CandidateOrigin::Extension);
  // The device key is the shared path, not either controller's port.
  const std::string port = "ext.one:dev";
  ASSERT_EQ(active(port), "ext.one:1");
  // A 2 by 4 matrix of 8 entries, the same size as the strip's 8 LEDs; the update further down
  // must leave it stored unchanged.
  const interface::MatrixMap stored_matrix{2, 4, {0, 1, 2, 3, 4, 5, 6, 7}};
  with_device(port, [&](ManagedDevice& d) {
    return d.config->with_lock([&](config::DeviceConfig& c) { c.output_mut("strip")->matrix = stored_matrix; }).value();
  });
  // The active controller also knows an output that the configuration lacks.
  auto hidden = controller("ext.one:3", "ext.one:hidden", "acme.strip", "hidden");
  hidden->plugin = "ext.one";
  hidden->output_defs = {interface::test_support::fake_output("strip", 8, {true, 1, 64, std::nullopt}),
                         interface::test_support::fake_output("extra", 8, {true, 1, 64, std::nullopt})};
  hidden->script->outputs = std::vector{interface::test_support::fake_output("strip", 8, {true, 1, 64, std::nullopt})};
  auto hidden_script = hidden->script;
  ASSERT_TRUE(manager::add_controller(*manager(), std::move(hidden), CandidateOrigin::Extension));

  // Reads the configured LED count of one output of a device in the table.
  auto count_in_config = [&](const std::string& device, const std::string& output) {
    return with_device(device, [&](ManagedDevice& d) {
      return d.config->with_lock([&](config::DeviceConfig& c) { return c.output(output)->leds_count; }).value();
    });
  };
  // led_count_changes holds one (output, count) pair for each count the fake controller was asked
  // to apply.
  auto count_changes = [&](const std::string& controller_port) {
    return scripts[controller_port]->with([](FakeControllerScript& s) { return s.led_count_changes; });
  };
  using Changes = std::vector<std::pair<std::string, std::uint64_t>>;

  struct Refused {
    std::string controller_port;
    std::string caller;
    std::string output;
    std::uint64_t count;
    std::string error;
  };
  // An unknown port gives "Device not found" here, not the removal test's extension message. A
  // foreign caller is told the device is not found. A count of 65 exceeds the strip's maximum of
  // 64.
  const std::vector<Refused> refused = {
      {"nowhere", "ext.one", "strip", 10, "Device not found"},
      {"serial", "ext.one", "strip", 10, "Controller 'serial' is not an extension device"},
      {"ext.one:1", "ext.two", "strip", 10, "Extension device 'ext.one:1' not found"},
      {"ext.one:1", "ext.one", "strip", 65, "LED count 65 out of range [1, 64]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.controller_port + " by " + c.caller);
    const auto result =
        manager::update_output_ext_by_controller(*manager(), c.controller_port, c.caller, c.output, c.count, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(count_in_config(port, "strip"), 8u) << "a refused count leaves the configuration alone";
  // The serial controller belongs to no extension and is never asked for a count.
  EXPECT_EQ(count_changes("serial"), Changes{});

  // An open preview of the output learns the new count, to restore it when it ends.
  manager()->led_edit_preview->begin_session(port, "strip", "s1", 8, 64);

  // The active controller: the controller, the configuration and the preview change; the stored
  // matrix stays.
  EXPECT_EQ(manager::update_output_ext_by_controller(*manager(), "ext.one:1", "ext.one", "strip", 12, std::nullopt),
            port);
  // The refused 65 also appears: the controller was asked for it before the manager reported the
  // range error, while the configuration stayed at 8.
  EXPECT_EQ(count_changes("ext.one:1"), (Changes{{"strip", 65}, {"strip", 12}}));
  EXPECT_EQ(count_in_config(port, "strip"), 12u);
  EXPECT_EQ(with_device(port, [](ManagedDevice& d) {
              return d.config->with_lock([](config::DeviceConfig& c) { return c.output("strip")->matrix; }).value();
            }),
            stored_matrix);
  // The open preview now holds 12 as the count to restore when it ends.
  EXPECT_EQ(manager()->led_edit_preview->session(port, "strip")->restore_led_count, 12u);

  // An inactive controller: only the controller changes.
  EXPECT_EQ(manager::update_output_ext_by_controller(*manager(), "ext.one:2", "ext.one", "strip", 20, std::nullopt),
            port);
  EXPECT_EQ(count_changes("ext.one:2"), (Changes{{"strip", 20}}));
  // The inactive controller's change leaves the device's configured count at the active
  // controller's 12.
  EXPECT_EQ(count_in_config(port, "strip"), 12u);

  // A controller without matrix updates refuses a matrix; nothing changes.
  const auto matrix_refused = manager::update_output_ext_by_controller(
      *manager(), "ext.one:1", "ext.one", "strip", 16, interface::MatrixMap{4, 4, std::vector<std::int64_t>(16, 0)});
  ASSERT_FALSE(matrix_refused);
  EXPECT_EQ(matrix_refused.error(), "Controller does not support output updates");
  EXPECT_EQ(count_in_config(port, "strip"), 12u);

  // The controller accepts an output that the configuration lacks: the controller keeps it.
  const auto missing =
      manager::update_output_ext_by_controller(*manager(), "ext.one:3", "ext.one", "extra", 5, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Output 'extra' not found");
  // The controller recorded the change even though the call failed because the configuration has
  // no such output.
  EXPECT_EQ(hidden_script->with([](FakeControllerScript& s) { return s.led_count_changes; }), (Changes{{"extra", 5}}));
}

}  // namespace
}  // namespace devices_test
