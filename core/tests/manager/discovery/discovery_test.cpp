/*
 * Tests the discovery entry points against a scripted machine, a recording broadcaster and fake
 * watchers. It covers start-up, the hot-plug, manual and resume scans, post-reconcile reporting
 * and errors from the watchers at start-up. Each scan reconciles the inventory and may announce
 * "devices-changed" and send analytics events. The fixture's helpers turn these into sorted port
 * lists and short "name:detail" strings so the expectations stay readable. Log records are checked
 * by field and by the spans they were written in, which shows which trigger ran the work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kit/fake_watchers.h"
#include "kit/thread_names.h"
#include "manager/devices/devices_support.h"
#include "manager/discovery/mdns.h"
#include "manager/discovery/discovery.h"
#include "manager/operations/device_records.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace devices_test {
namespace {

namespace discovery = manager::discovery;

const std::string acm0 = "/dev/ttyACM0";
const std::string acm1 = "/dev/ttyACM1";

// Builds the identity a scanned Acme Strip gets from its serial, so tests can predict record file
// names and disconnect hashes.
std::string id_of(const std::string& serial) { return interface::build_device_identity("Acme", "Strip", serial); }

class DiscoveryTest : public DevicesTest {
 protected:
  // The analytics events so far as "name:current_effect" or "name:hash".
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : capture.events()) {
      // A connect is keyed by its effect and a disconnect by its id hash, since a disconnect
      // carries no effect.
      if (name == "device_connected") out.push_back(name + ":" + props.at("current_effect").get<std::string>());
      if (name == "device_disconnected") out.push_back(name + ":" + props.at("device_id_hash").get<std::string>());
    }
    return out;
  }
  // The ports in each "devices-changed" so far, sorted.
  std::vector<std::vector<std::string>> announced() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& event : events->events()) {
      if (event.name != "devices-changed") continue;  // render threads send their previews too
      std::vector<std::string> ports;
      for (const auto& device : event.data) ports.push_back(device.at("port").get<std::string>());
      // Sorted so the expectations do not depend on the order of the device list.
      std::sort(ports.begin(), ports.end());
      out.push_back(ports);
    }
    return out;
  }
  // The span names and triggers a completion record was made in, outermost first.
  static std::vector<std::string> spans_of(const logging::CaptureSink& sink, std::string_view message) {
    // A record made inside nested spans gives one entry per span, so a single-entry result also
    // shows that no outer span was open.
    std::vector<std::string> out;
    for (const auto& record : sink.records()) {
      if (record.message != message) continue;
      for (const auto& span : record.spans) {
        std::string text = span.name;
        for (const auto& [key, value] : span.fields) {
          // std::get throws if a trigger field is not a string, which fails the test loudly rather
          // than skipping it.
          if (key == "trigger") text += "/" + std::get<std::string>(value);
        }
        out.push_back(text);
      }
    }
    return out;
  }

  telemetry::TrackCapture capture;
  test_support::FakeWatchers watchers;
};

TEST_F(DiscoveryTest, StartOnAnEmptyMachineAnnouncesAnEmptyList) {
  logging::CaptureSink sink;
  // Even on an empty machine, start announces once with an empty array and reports no connection.
  EXPECT_TRUE(discovery::start(manager(), events, watchers.starters()));
  EXPECT_EQ(events->events(), (std::vector<event::test_support::EmittedEvent>{{"devices-changed", nlohmann::json::array()}}));
  // Field values come back as text, so the count is "0".
  EXPECT_EQ(fields(sink, "startup discovery complete; checking effectless devices for default fallback", "device_count"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(spans_of(sink, "startup discovery complete; checking effectless devices for default fallback"),
            (std::vector<std::string>{"devices.discovery/startup"}));
  EXPECT_TRUE(reports().empty());
}

// Start-up lights every device without an effect, the ones found and the ones already known, and
// announces once.
TEST_F(DiscoveryTest, StartGivesEveryEffectlessDeviceTheDefaultAndAnnouncesOnce) {
  // A network device already stored in the profile competes with the scanned one for the default
  // effect.
  const auto known = profile.add_device(controller("net:1", "/dev/net1", "acme.strip", "N1"), CandidateOrigin::Network);
  machine->set_serial({test_support::usb_port(acm0, 0x2e8a, 0x000a)});

  ASSERT_TRUE(discovery::start(manager(), events, watchers.starters()));
  // One announcement with both ports shows that start-up batches scanned and stored devices
  // together.
  EXPECT_EQ(announced(), (std::vector<std::vector<std::string>>{{known, acm0}}));
  for (const auto& port : {known, acm0}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(manager::get_device(*manager(), port)->mode.effective_effect_id, "Rainbow");
  }
  EXPECT_EQ(reports(), (std::vector<std::string>{"device_connected:Rainbow"})) << "only the scanned one is new";
  EXPECT_TRUE(std::filesystem::exists(profile.profile() / "devices" / (id_of(acm0) + ".json")));
  // A frame on the fake script shows the default effect is rendering, not just assigned.
  EXPECT_TRUE(script(acm0)->wait_for_frame(1));
}

TEST_F(DiscoveryTest, WhichScansAnnounceAndReport) {
  machine->set_serial({test_support::usb_port(acm0, 0x2e8a, 0x000a)});
  ASSERT_TRUE(discovery::start(manager(), events, watchers.starters()));
  ASSERT_EQ(announced().size(), 1u);

  // The sink is opened after start, so it holds only the records of the scans below.
  logging::CaptureSink sink;
  // Nothing new: a hot-plug scan stays quiet, a manual scan announces the unchanged list. The
  // manual scan probes the serial device again: it goes and comes back.
  discovery::hotplug_scan(manager(), events);
  // A hot-plug scan that finds nothing new leaves the announcement count at 1.
  EXPECT_EQ(announced().size(), 1u);
  discovery::manual_scan(manager(), events);
  EXPECT_EQ(announced().back(), (std::vector<std::string>{acm0}));
  // The re-probe counts as one addition and one removal of the same port, not as an update.
  EXPECT_EQ(fields(sink, "manual scan completed", "added"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(fields(sink, "manual scan completed", "removed"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(fields(sink, "manual scan completed", "updated"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(spans_of(sink, "manual scan completed"), (std::vector<std::string>{"devices.scan/manual"}));
  // This record comes from the earlier hot-plug scan, which added nothing; its span names the
  // trigger that ran it.
  EXPECT_EQ(fields(sink, "inventory reconciliation completed", "added"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(spans_of(sink, "inventory reconciliation completed"), (std::vector<std::string>{"devices.scan/hotplug"}));

  // A new device: announced and reported connected with the effect it got.
  events = std::make_shared<event::test_support::RecordingBroadcaster>();
  // The fresh broadcaster resets announced(), but reports() still holds earlier events, so only
  // the events after this count are compared.
  const auto before = reports().size();
  machine->set_serial({test_support::usb_port(acm0, 0x2e8a, 0x000a), test_support::usb_port(acm1, 0x2e8a, 0x000a)});
  discovery::hotplug_scan(manager(), events);
  EXPECT_EQ(announced(), (std::vector<std::vector<std::string>>{{acm0, acm1}}));
  const auto after_hotplug = reports();
  // The slice skips the analytics events recorded before the new port appeared.
  EXPECT_EQ(std::vector<std::string>(after_hotplug.begin() + static_cast<std::ptrdiff_t>(before), after_hotplug.end()),
            (std::vector<std::string>{"device_connected:Rainbow"}));

  // A device gone: announced and reported with the hash of its id.
  machine->set_serial({test_support::usb_port(acm1, 0x2e8a, 0x000a)});
  // Cleared so the records read next come only from the resume scan.
  sink.clear();
  discovery::resume_scan(manager(), events);
  EXPECT_EQ(announced().back(), (std::vector<std::string>{acm1}));
  EXPECT_EQ(reports().back(), "device_disconnected:" + telemetry::identity::hash_device_id(id_of(acm1)))
      << "the resume scan probes serial devices again, so the last report is the re-probed one's";
  // removed is 2 because acm0 is gone and acm1 is dropped before it is probed again.
  EXPECT_EQ(fields(sink, "manual inventory reconciliation completed", "removed"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(spans_of(sink, "manual inventory reconciliation completed"), (std::vector<std::string>{"devices.scan/resume"}));
  const auto all = reports();
  // Counts every acm0 disconnect since the fixture began.
  const auto disconnected = std::count_if(all.begin(), all.end(), [&](const std::string& r) {
    return r == "device_disconnected:" + telemetry::identity::hash_device_id(id_of(acm0));
  });
  EXPECT_EQ(disconnected, 2) << "once by the manual scan's re-probe, once now";
}

TEST_F(DiscoveryTest, PostReconcileSkipsAnAddedDeviceThatIsGoneAndReportsRemovals) {
  const auto present = profile.add_device(controller("p1", "/dev/here", "acme.strip", "H1"));
  manager::DeviceChange change;
  // Both additions are listed, but /dev/gone was never stored, so only the present device is
  // reported connected. The update sends no event, and the removal is reported by the hash of its
  // id.
  change.added = {{"/dev/gone", "gone-id"}, {present, "here-id"}};
  change.removed = {{"/dev/old", "old-id"}};
  change.updated = {present};
  discovery::post_reconcile(manager(), change, events);
  EXPECT_EQ(reports(), (std::vector<std::string>{"device_connected:Rainbow",
                                                 "device_disconnected:" + telemetry::identity::hash_device_id("old-id")}));
  EXPECT_TRUE(announced().empty()) << "post-processing announces nothing itself";
}

TEST_F(DiscoveryTest, AFailingBroadcasterIsIgnored) {
  // Both the direct emit and the scan's own announcement fail; neither stops the test, and the
  // broadcaster records nothing.
  events->fail_with("closed");
  discovery::emit_devices_changed_now(manager(), events);
  discovery::manual_scan(manager(), events);
  EXPECT_TRUE(announced().empty());
}

TEST_F(DiscoveryTest, StartStartsBothWatchersWhoseCallbacksScan) {
  ASSERT_TRUE(discovery::start(manager(), events, watchers.starters()));
  // start runs each starter once and hands the watchers the callbacks that the test then calls by
  // hand.
  EXPECT_EQ(watchers.network_starts, 1);
  EXPECT_EQ(watchers.usb_starts, 1);
  ASSERT_TRUE(watchers.on_change && watchers.on_resume);

  machine->set_serial({test_support::usb_port(acm0, 0x2e8a, 0x000a)});
  watchers.on_change();
  // The first, empty list comes from start itself, and the change callback's scan adds the second.
  EXPECT_EQ(announced(), (std::vector<std::vector<std::string>>{{}, {acm0}}));
  watchers.on_resume();  // the device is probed again: released and found again
  // Resume probes serial devices again, which gives a third announcement while the device stays in
  // the inventory.
  EXPECT_EQ(announced().size(), 3u);
  EXPECT_TRUE(has_device(acm0));
}

// The hot-plug watch starts whatever became of network discovery; the first failure is the answer.
TEST_F(DiscoveryTest, AWatcherThatCannotStartIsTheStartsError) {
  // network and usb are the errors each fake starter returns, and error is the one start should
  // report.
  struct Case {
    std::optional<std::string> network;
    std::optional<std::string> usb;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"spawn device-discovery-mdns thread", std::nullopt, "spawn device-discovery-mdns thread"},
      {std::nullopt, "spawn device-discovery-linux-uevent thread", "spawn device-discovery-linux-uevent thread"},
      {"spawn device-discovery-mdns thread", "spawn device-discovery-linux-uevent thread",
       "spawn device-discovery-mdns thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.value_or("none"));
    test_support::FakeWatchers fake;
    fake.network_error = c.network;
    fake.usb_error = c.usb;
    const auto started = discovery::start(manager(), events, fake.starters());
    EXPECT_EQ(started.has_value(), !c.error);
    if (c.error && !started) {
      EXPECT_EQ(started.error(), *c.error);
    }
    // The USB watch is started in every case, even after network discovery has failed.
    EXPECT_EQ(fake.usb_starts, 1);
  }
}

TEST_F(DiscoveryTest, TheEmptyNetworkRegistryLogsItsSkipAndStartsNoThread) {
  logging::CaptureSink sink;
  discovery::WatchStarters starters = watchers.starters();
  // Only the network starter is the real one. With no mDNS controller types registered, it logs a
  // skip whose count field reads "-" and starts no thread.
  starters.network = discovery::system_watch_starters().network;
  ASSERT_TRUE(discovery::start(manager(), events, starters));
  EXPECT_EQ(fields(sink, "no mDNS controller types registered, skipping browse", "count"),
            (std::vector<std::string>{"-"}));
  EXPECT_EQ(test_support::threads_named("device-discovery-mdns"), 0);
  EXPECT_EQ(watchers.usb_starts, 1);
  EXPECT_TRUE(discovery::mdns_controller_registry().empty());
}

}  // namespace
}  // namespace devices_test
