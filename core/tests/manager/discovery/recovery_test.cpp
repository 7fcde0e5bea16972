/*
 * Tests the recovery of serial controllers whose writes failed. A request names the device port,
 * the controller port, a reason and the candidate's discovery order. A generation map drops
 * requests that repeat or are older than the last one accepted for that controller port. A worker
 * thread sleeps for a growing delay before each rescan of the port. The sleep is injected, so
 * tests record the delays instead of waiting them out, and results are read from log records,
 * "serial_recovery" analytics events, announcements and the fake controller's frames. Direct calls
 * to the inventory recovery and to recovery_scan cover the cases that end without retrying.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "kit/eventually.h"
#include "kit/thread_names.h"
#include "manager/devices/devices_support.h"
#include "manager/discovery/discovery.h"
#include "manager/discovery/recovery.h"
#include "manager/operations/device_records.h"
#include "telemetry/telemetry.h"

namespace devices_test {
namespace {

namespace discovery = manager::discovery;
using manager::SerialRecoveryStatus;
using std::chrono::milliseconds;

const std::string acm0 = "/dev/ttyACM0";

// Notes the worker's waits instead of spending them.
struct RecordedSleeps {
  // Guards delays, which the worker thread writes while the test thread reads them.
  std::mutex mutex;
  std::vector<milliseconds> delays;
  discovery::RecoverySleep sleep() {
    return [this](milliseconds delay) {
      std::lock_guard lock(mutex);
      delays.push_back(delay);
    };
  }
  std::vector<milliseconds> taken() {
    std::lock_guard lock(mutex);
    return delays;
  }
};

class RecoveryTest : public DevicesTest {
 protected:
  // A scanned device at acm0, lit with the default effect and rendering.
  std::uint64_t scan_device() {
    // Waits for a first frame so the device is rendering before a failure is simulated, and
    // returns the discovery order that requests must carry.
    machine->set_serial({test_support::usb_port(acm0, 0x2e8a, 0x000a)});
    discovery::hotplug_scan(manager(), events);
    EXPECT_TRUE(script(acm0)->wait_for_frame(1));
    return order_of(acm0);
  }
  std::uint64_t order_of(const std::string& controller_port) {
    // Always looks in the device at acm0; controller_port picks the candidate within it.
    return with_device(acm0, [&](ManagedDevice& d) { return d.candidates.at(controller_port).discovery_order; });
  }
  std::size_t frames() {
    return script(acm0)->with([](FakeControllerScript& s) { return s.frames.size(); });
  }
  long devices_changed() const {
    const auto names = events->names();
    return std::count(names.begin(), names.end(), "devices-changed");
  }
  // "status/attempts/inventory_changed" of every "serial_recovery" so far.
  std::vector<std::string> recoveries() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : capture.events()) {
      if (name != "serial_recovery") continue;
      out.push_back(props.at("status").get<std::string>() + "/" + props.at("attempts").dump() + "/" +
                    props.at("inventory_changed").dump());
    }
    return out;
  }
  void request(std::uint64_t order, std::string controller_port = acm0) {
    // The device port is always acm0, and the order decides whether the generation check accepts
    // the request.
    ASSERT_TRUE(manager()->controller_recovery_tx.send({acm0, std::move(controller_port), "write failed", order}));
  }
  static bool logged(const logging::CaptureSink& sink, std::string_view message) {
    const auto records = sink.records();
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
  }

  telemetry::TrackCapture capture;
  RecordedSleeps sleeps;
};

TEST(RecoveryGenerationsTest, OnlyNewerCandidatesOfAPortAreAccepted) {
  struct Case {
    std::string port;
    std::uint64_t order;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyACM0", 5, true},  {"/dev/ttyACM0", 5, false},  // duplicate
      {"/dev/ttyACM0", 4, false},                              // stale
      {"/dev/ttyACM0", 6, true},  {"/dev/ttyUSB0", 1, true},
  };
  discovery::RecoveryGenerations generations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + std::to_string(c.order));
    EXPECT_EQ(discovery::mark_controller_recovery_generation(generations, c.port, c.order), c.accepted);
  }
  // Refused orders do not lower the stored generation.
  EXPECT_EQ(generations.at("/dev/ttyACM0"), 6u);
  // The delay doubles per attempt from 250 ms, so attempt 4 waits 250 × 2³ = 2000 ms.
  EXPECT_EQ(discovery::recovery_delay(1), milliseconds(250));
  EXPECT_EQ(discovery::recovery_delay(4), milliseconds(2000));
}

TEST_F(RecoveryTest, ADeviceThatComesBackIsReplacedRestoredReportedOnceAndRenderedAgain) {
  logging::CaptureSink sink(logging::Level::Debug);
  const auto order = scan_device();
  const long announced = devices_changed();
  discovery::init_controller_recovery_callback(manager(), events, sleeps.sleep());
  request(order);
  request(order);  // a second failing frame of the same candidate

  // The generation check refuses the duplicate while the first request is being handled.
  ASSERT_TRUE(test_support::eventually(
      [&] { return logged(sink, "skipping duplicate or stale controller recovery request"); }));
  ASSERT_TRUE(test_support::eventually([&] { return logged(sink, "targeted serial controller recovery succeeded"); }));
  // A single 250 ms sleep, because the first attempt found the device again.
  EXPECT_EQ(sleeps.taken(), std::vector<milliseconds>{milliseconds(250)});
  // recovered/1/true means one attempt that changed the inventory.
  EXPECT_EQ(recoveries(), (std::vector<std::string>{"recovered/1/true"}));
  EXPECT_EQ(devices_changed(), announced + 1);
  // The failed candidate is disconnected once and replaced by one with a higher discovery order.
  EXPECT_EQ(disconnects(acm0), 1);
  EXPECT_GT(order_of(acm0), order);
  EXPECT_EQ(manager::get_device(*manager(), acm0)->mode.effective_effect_id, "Rainbow");
  const auto before = frames();
  // New frames after recovery show that rendering resumed on the new controller.
  EXPECT_TRUE(script(acm0)->wait_for_frame(before + 1));
}

TEST_F(RecoveryTest, ADeviceThatStaysAwayIsRetriedAtGrowingDelaysThenGivenUp) {
  logging::CaptureSink sink;
  const auto order = scan_device();
  const long announced = devices_changed();
  // Emptying the machine makes every rescan miss the port.
  machine->set_serial({});
  discovery::init_controller_recovery_callback(manager(), events, sleeps.sleep());
  request(order);

  ASSERT_TRUE(test_support::eventually(
      [&] { return logged(sink, "targeted serial controller recovery exhausted retries"); }));
  // Four attempts at 250, 500, 1000 and 2000 ms, and no fifth.
  EXPECT_EQ(sleeps.taken(),
            (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000)}));
  // Only the first attempt changes the inventory, by removing the failed candidate; later attempts
  // find nothing left to change.
  EXPECT_EQ(recoveries(), (std::vector<std::string>{"device_unavailable/1/true", "device_unavailable/2/false",
                                                    "device_unavailable/3/false", "device_unavailable/4/false"}));
  EXPECT_FALSE(has_device(acm0)) << "the first attempt removed the failed candidate";
  EXPECT_EQ(devices_changed(), announced + 1);
  EXPECT_EQ(fields(sink, "targeted serial controller recovery exhausted retries", "status"),
            (std::vector<std::string>{"DeviceUnavailable"}));
  // Retry records are written only for attempts 1 to 3; the fourth ends with the exhausted-retries
  // record instead.
  EXPECT_EQ(fields(sink, "targeted serial controller recovery will retry", "attempt"),
            (std::vector<std::string>{"1", "2", "3"}));
}

// Requests that end at once, without touching the inventory unless they say so.
TEST_F(RecoveryTest, RequestsThatEndAtOnce) {
  const auto order = scan_device();
  const auto network = profile.add_device(controller("net:1", "/dev/net1"), CandidateOrigin::Network);
  const auto network_order = manager()->devices->with_lock([&](DeviceTable& t) {
    return t.at(network).candidates.at("net:1").discovery_order;
  }).value();

  struct Case {
    std::string name;
    std::string controller_port;
    std::uint64_t order;
    SerialRecoveryStatus status;
  };
  const std::vector<Case> cases = {
      {"a newer candidate replaced it", acm0, order + 100, SerialRecoveryStatus::Superseded},
      {"not a serial port", "/dev/hidraw2", 0, SerialRecoveryStatus::Unsupported},
      {"a network candidate", "net:1", network_order, SerialRecoveryStatus::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends at once with its status and an empty change, leaving both the serial and the
    // network device in place.
    const auto [change, status] =
        manager::recover_inventory_serial_controller(*manager(), c.controller_port, c.order, events);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(change, manager::DeviceChange{});
  }
  EXPECT_EQ(disconnects(acm0), 0);
  EXPECT_TRUE(has_device(network));

  // The port is there but no driver takes it: the old candidate is gone all the same.
  refuse(acm0);
  // A single attempt numbered 1. refuse makes the probe fail, which is reported as probe_failed
  // with a 64-character id hash.
  EXPECT_EQ(discovery::recovery_scan(manager(), events, acm0, acm0, order, 1), SerialRecoveryStatus::ProbeFailed);
  EXPECT_FALSE(has_device(acm0));
  const auto reports = capture.events();
  const auto report = std::find_if(reports.begin(), reports.end(), [](const auto& e) { return e.first == "serial_recovery"; });
  ASSERT_NE(report, reports.end());
  EXPECT_EQ(report->second.at("status"), "probe_failed");
  EXPECT_EQ(report->second.at("device_id_hash").get<std::string>().size(), 64u);
}

TEST_F(RecoveryTest, AWorkerWhoseManagerIsGoneEndsWithoutScanning) {
  // Waits until no recovery thread is running, so the count below sees only this manager's worker.
  ASSERT_TRUE(test_support::eventually([] { return test_support::threads_named("controller-recovery") == 0; }));
  // A separate manager the test can drop while its worker sleeps.
  auto own = manager::LightingManager::new_with_paths(profile.profile() / "other", profile.profile() / "shared",
                                                      profile.catalog);
  std::mutex mutex;
  std::condition_variable changed;
  bool sleeping = false;
  bool release = false;
  // This sleep blocks until the test releases it, holding the worker in the middle of its wait.
  discovery::init_controller_recovery_callback(own, events, [&](milliseconds) {
    std::unique_lock lock(mutex);
    sleeping = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  discovery::init_controller_recovery_callback(own, events, sleeps.sleep());  // taken already: nothing starts
  // The first init took the receiver, so none is left.
  EXPECT_FALSE(own->take_controller_recovery_receiver());
  ASSERT_TRUE(own->controller_recovery_tx.send({acm0, acm0, "write failed", 1}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return sleeping; }));
  }
  EXPECT_EQ(test_support::threads_named("controller-recovery"), 1);

  // The manager is dropped while the worker sleeps. Once released, the worker finds it gone and
  // ends without scanning or reporting.
  own.reset();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("controller-recovery") == 0; }));
  // No recorded sleep either, because the second init's sleep was never used.
  EXPECT_TRUE(recoveries().empty());
  EXPECT_TRUE(sleeps.taken().empty());
}

}  // namespace
}  // namespace devices_test
