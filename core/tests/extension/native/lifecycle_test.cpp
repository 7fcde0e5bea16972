/*
 * Runs a scripted native extension fixture through the real extension thread and checks what it
 * saw and what the host logged. Each test adds a plug-in to an ExtensionFixtureRoot with a script
 * of per-callback actions, starts an ExtensionThread on it against a shared Services bundle, and
 * then reads back two things: the lines the extension wrote, and the log records captured by the
 * sink. Failures before or during create and start are covered by one parameterised table. Tests
 * that set a test seam (HID API, loop hook) set it before the thread starts and clear it once the
 * thread has ended, so later tests run without it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "kit/fake_controller.h"
#include "kit/fake_hid.h"
#include "kit/log_fields.h"
#include "logging/logging.h"
#include "plugin/runtime/native_c/library.h"
#include "plugin/runtime/native_c/register.h"

namespace plugin::extension::native {
namespace {

using ::test_support::ExtensionFixtureOptions;
using ::test_support::ExtensionFixtureRoot;
using ::test_support::logged_fields;
using test_support::ExtensionThread;
using test_support::Services;
using test_support::wrote;
using Lines = std::vector<std::string>;

// A capture-less lambda converts to this function pointer, so each table row can change one field
// of a default-constructed options set inline.
ExtensionFixtureOptions options(void (*change)(ExtensionFixtureOptions&)) {
  ExtensionFixtureOptions changed;
  change(changed);
  return changed;
}

// The first line the fixture writes from create, recording the host table it was handed. Every
// test that compares the whole output expects this line at the front.
const std::string HOST_TABLE = "create size=152 abi=3 ctx=1 log=1 call_json=1 lock=1 unlock=1 set=1 id=1 other=0";

class NativeExtensionLifecycle : public ::testing::Test {
 protected:
  // Devices a test added to the profile are released when the fixture ends.
  ~NativeExtensionLifecycle() override { services.profile.release_devices(); }

  // The lines that are callbacks (not results of actions).
  Lines callbacks(const std::string& id) const {
    // Only the first word of a line is kept, and only when the line begins with a callback name.
    // For example, "frame ext-port n=2 ..." becomes "frame", "create size=152 ..." becomes
    // "create", and action results such as "lock status=0 ..." are dropped. A line with no space,
    // like "start", is kept whole because find returns npos.
    Lines out;
    for (const auto& line : root.out(id)) {
      for (const char* name : {"create", "start", "stop", "scan", "event", "page", "frame", "destroy"}) {
        if (line.rfind(name, 0) == 0) {
          out.push_back(line.substr(0, line.find(' ')));
          break;
        }
      }
    }
    return out;
  }

  // Owns the fixture plug-ins and the output each one writes, read back by id.
  ExtensionFixtureRoot root;
  // Profile, LED locks and broadcaster shared by the extension threads of a test.
  Services services;
  // Captures log records for logged_fields.
  logging::CaptureSink sink;
};

// Sends one event of each kind and expects them in the order sent, between start and the stop and
// destroy that thread.stop() brings.
TEST_F(NativeExtensionLifecycle, DrivesEveryCallbackInOrderWithTheirArguments) {
  auto plugin = root.add("ext.all", {});
  ExtensionThread thread(plugin, services);
  // Waiting for the start line means later sends reach a loop that is already running.
  ASSERT_TRUE(wrote(root, "ext.all", "start"));

  thread.send({ExtensionEvent::ScanDevices{}});
  // The keys are given as "b", "a", but the expected event line shows {"a":"x","b":1}, because
  // nlohmann objects keep their keys sorted.
  thread.send({ExtensionEvent::HostEvent{"devices-changed", std::make_shared<const nlohmann::json>(nlohmann::json{{"b", 1}, {"a", "x"}})}});
  thread.send({ExtensionEvent::PageMessage{nlohmann::json::array({1, "two"})}});
  // Frames take a separate path (send_frame), so waiting for the page line first fixes where the
  // frame lands in the output.
  ASSERT_TRUE(wrote(root, "ext.all", "page [1,\"two\"]"));
  // The first name is five bytes with an embedded NUL, yet the expected line shows "main" with 4.
  // Its two colours {1,2,3} and {255,0,16} appear as the hex "010203ff0010". "empty" has no
  // colours, so its line shows 0 and an empty hex field.
  FrameDelivery delivery{"ext-port",
                         {interface::OutputFrame{std::string("ma\0in", 5), {{1, 2, 3}, {255, 0, 16}}},
                          interface::OutputFrame{"empty", {}}}};
  thread.send_frame(delivery);
  ASSERT_TRUE(wrote(root, "ext.all", "frame ext-port n=2 main|4|1|2|010203ff0010 empty|5|1|0|"));
  thread.stop();

  const Lines out = root.out("ext.all");
  EXPECT_EQ(out.front(), HOST_TABLE);
  EXPECT_EQ(out, (Lines{HOST_TABLE, "start", "scan", "event devices-changed {\"a\":\"x\",\"b\":1}", "page [1,\"two\"]",
                        "frame ext-port n=2 main|4|1|2|010203ff0010 empty|5|1|0|", "stop", "destroy"}));
  // A clean stop is logged once under the extension's id, and no callback failure is logged.
  EXPECT_EQ(logged_fields(sink, "native extension stopped", "extension_id"), Lines{"ext.all"});
  EXPECT_TRUE(logged_fields(sink, "native extension callback failed", "err").empty());
}

// Closing the queue ends the loop the same way a stop request does: stop and destroy still run,
// the normal stop record is written, and nothing is logged at warning level.
TEST_F(NativeExtensionLifecycle, AClosedQueueStopsLikeAStopRequest) {
  auto plugin = root.add("ext.closed", {});
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.closed", "start"));
  thread.close_queue();
  EXPECT_EQ(callbacks("ext.closed"), (Lines{"create", "start", "stop", "destroy"}));
  EXPECT_EQ(logged_fields(sink, "native extension stopped", "extension_id"), Lines{"ext.closed"});
  for (const auto& record : sink.records()) EXPECT_NE(record.level, logging::Level::Warn) << record.message;
}

// One row of the failure table.
struct FailureCase {
  std::string name;
  Lines script;
  ExtensionFixtureOptions options;
  std::string error;       // empty: the loader's own text for this plug-in
  Lines callbacks;         // what the extension saw
};

// Inherits the lifecycle fixture, so each case has its own root, services, sink and the callbacks
// helper.
class NativeExtensionFailures : public NativeExtensionLifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NativeExtensionFailures, EndWithTheirRecordAndReleaseWhatWasTaken) {
  const FailureCase& c = GetParam();
  const std::string id = "ext." + c.name;
  auto plugin = root.add(id, c.script, c.options);
  // When a row leaves the error empty, the expected text comes from loading the same plug-in
  // directly with the native loader. That load must fail, and the thread must then report the same
  // text, so the loader's wording is never hard-coded here.
  std::string expected = c.error;
  if (expected.empty()) {
    auto loaded = native_c::LoadedNativePlugin::load(native_c::native_source(plugin.common),
                                                      native_c::abi::PluginKind::Extension);
    ASSERT_FALSE(loaded.has_value());
    expected = loaded.error();
  }
  ExtensionThread thread(plugin, services);
  // After a failure the thread ends on its own, so the test joins instead of stopping it.
  thread.join();

  // A failure gives exactly one runtime-error record carrying the error and the id, and no normal
  // stop record.
  EXPECT_EQ(logged_fields(sink, "native extension stopped after runtime error", "err"), Lines{expected});
  EXPECT_EQ(logged_fields(sink, "native extension stopped after runtime error", "extension_id"), Lines{id});
  EXPECT_TRUE(logged_fields(sink, "native extension stopped", "extension_id").empty());
  EXPECT_EQ(callbacks(id), c.callbacks);
  // Locks the extension took before it failed are gone.
  EXPECT_TRUE(services.locks()->snapshot(std::nullopt, std::nullopt).empty());
}

// The first three rows fail before the library is loaded, so the extension sees no callbacks. A
// failed create or start is still followed by destroy. A null instance leaves nothing to destroy,
// so only create is seen. The locks that create_fails, null_instance and start_fails take are
// checked to be gone afterwards.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeExtensionFailures,
    ::testing::Values(
        FailureCase{"wrong_language", {}, options([](ExtensionFixtureOptions& o) { o.language = "lua"; }), "", {}},
        FailureCase{"wrong_abi", {}, options([](ExtensionFixtureOptions& o) { o.abi = "corvane-effect-c-v3"; }), "", {}},
        FailureCase{"missing_library", {}, options([](ExtensionFixtureOptions& o) { o.copy_library = false; }), "", {}},
        FailureCase{"no_create",
                    {},
                    options([](ExtensionFixtureOptions& o) { o.library = ::test_support::EXTENSION_FIXTURE_NO_CREATE_LIBRARY; }),
                    "Native extension plugin 'ext.no_create' has no create function",
                    {}},
        FailureCase{"create_fails",
                    {"create lock p1 o1 0,1", "create return -5"},
                    {},
                    "native extension create failed with status -5",
                    {"create", "destroy"}},
        FailureCase{"null_instance",
                    {"create lock p1 o1 2", "create null_instance"},
                    {},
                    "native extension returned a null instance",
                    {"create"}},
        FailureCase{"start_fails",
                    {"start lock p1 o1 0", "start return -2"},
                    {},
                    "native extension start failed with status -2",
                    {"create", "start", "destroy"}}),
    [](const auto& info) { return info.param.name; });

// The fixture's create locks two LEDs and then returns -1. Its destroy then calls get_led_locks,
// which shows the order in which the host cleans up.
TEST_F(NativeExtensionLifecycle, LocksTakenInsideAFailedCreateAreGoneBeforeDestroy) {
  // The destroy lines run after the clean-up: the lock list is read there.
  auto plugin = root.add("ext.create_locks", {"create lock p1 o1 0,1", "create return -1",
                                              "destroy call get_led_locks 256 -"});
  ExtensionThread thread(plugin, services);
  thread.join();
  const Lines out = root.out("ext.create_locks");
  // out[0] is the host table, so out[1] is create's lock result: both indices 0 and 1 were locked
  // and none refused.
  EXPECT_EQ(out[1], "lock status=0 locked=2 refused=0");
  // The host refuses calls after the clean-up began.
  EXPECT_EQ(out.back(), "call get_led_locks status=-3 len=33 reply={\"error\":\"extension is stopping\"}");
}

// stop returns -9, yet the run still counts as a normal stop: destroy follows, and neither a
// runtime error nor a callback failure is logged.
TEST_F(NativeExtensionLifecycle, AFailingStopIsIgnored) {
  auto plugin = root.add("ext.stop_fails", {"stop return -9"});
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.stop_fails", "start"));
  thread.stop();
  EXPECT_EQ(callbacks("ext.stop_fails"), (Lines{"create", "start", "stop", "destroy"}));
  EXPECT_EQ(logged_fields(sink, "native extension stopped", "extension_id"), Lines{"ext.stop_fails"});
  EXPECT_TRUE(logged_fields(sink, "native extension stopped after runtime error", "err").empty());
  EXPECT_TRUE(logged_fields(sink, "native extension callback failed", "err").empty());
}

TEST_F(NativeExtensionLifecycle, CallbackFailuresAreLoggedWithTheirContextAndTheLoopGoesOn) {
  // Each callback returns its own status, so each logged error can be matched to its callback by
  // its number.
  auto plugin = root.add("ext.failing", {"scan return -4", "event return -1", "page return -2", "frame return -3"});
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.failing", "start"));
  thread.send({ExtensionEvent::ScanDevices{}});
  thread.send({ExtensionEvent::HostEvent{"led-locks-changed", std::make_shared<const nlohmann::json>(nlohmann::json::array())}});
  thread.send({ExtensionEvent::PageMessage{nullptr}});
  ASSERT_TRUE(wrote(root, "ext.failing", "page null"));
  // A delivery with no outputs still reaches the extension, written as "n=0".
  thread.send_frame(FrameDelivery{"dev", {}});
  ASSERT_TRUE(wrote(root, "ext.failing", "frame dev n=0"));
  thread.stop();
  EXPECT_EQ(logged_fields(sink, "native extension callback failed", "err"),
            (Lines{"native extension on_scan_devices failed with status -4",
                   "native extension on_event_json failed with status -1",
                   "native extension on_page_message_json failed with status -2",
                   "native extension on_device_frame failed with status -3"}));
  // Four failure records, one per callback, all carrying the same id; after them the loop goes on
  // to destroy.
  EXPECT_EQ(logged_fields(sink, "native extension callback failed", "extension_id"), Lines(4, "ext.failing"));
  EXPECT_EQ(callbacks("ext.failing").back(), "destroy");
}

// The device is registered under the plugin "ext.owner", the same id as the extension. Another
// owner's lock on p9 exists before the extension starts.
TEST_F(NativeExtensionLifecycle, StopReleasesDevicesAndLocksOfTheExtension) {
  auto controller = std::make_unique<interface::test_support::FakeController>();
  controller->plugin = "ext.owner";
  controller->port = "proxy:1";
  controller->path = "proxy:1";
  const std::string port = services.profile.add_device(std::move(controller));
  services.locks()->lock_leds("other.ext", "p9", "o", std::vector<std::size_t>{5}, {});

  auto plugin = root.add("ext.owner", {"start lock p1 o1 0,1,2"});
  ExtensionThread thread(plugin, services);
  // Three LEDs locked under p1 show up as one snapshot entry for that profile.
  ASSERT_TRUE(wrote(root, "ext.owner", "lock status=0 locked=3 refused=0"));
  EXPECT_EQ(services.locks()->snapshot("p1", std::nullopt).size(), 1u);
  thread.stop();

  EXPECT_TRUE(services.locks()->snapshot("p1", std::nullopt).empty());
  EXPECT_EQ(services.locks()->snapshot("p9", std::nullopt).size(), 1u);  // another owner's stays
  // with_lock runs the check under the device table's lock. Its result is unwrapped with value(),
  // so the test reads whether the port is gone.
  const bool gone = services.profile.manager()
                        ->devices->with_lock([&](const manager::DeviceTable& table) { return !table.contains(port); })
                        .value();
  EXPECT_TRUE(gone);
  // Removing the extension's device is announced once as "devices-changed".
  EXPECT_EQ(services.broadcaster->names(), Lines{"devices-changed"});
}

// A HID layer that cannot start.
class BrokenHidApi final : public hid::Api {
 public:
  std::expected<std::vector<hid::DeviceInfo>, std::string> enumerate(std::uint16_t, std::uint16_t) override {
    return std::unexpected(std::string("no hidraw"));
  }
  std::expected<std::unique_ptr<hid::Device>, std::string> open_path(const std::string&) override {
    return std::unexpected(std::string("no hidraw"));
  }
};

// Asking for "hardware:hid" makes the runtime set up HID before create. With the failing API the
// run ends with that error and the extension writes no line at all. Only "hardware:hid", not
// "network", is logged as dangerous.
TEST_F(NativeExtensionLifecycle, AHidLayerThatCannotStartEndsTheExtensionBeforeCreate) {
  auto plugin = root.add("ext.hid", {}, options([](ExtensionFixtureOptions& o) { o.permissions = {"network", "hardware:hid"}; }));
  test_seams::set_hid_api(std::make_shared<BrokenHidApi>());
  ExtensionThread thread(plugin, services);
  thread.join();
  // Cleared only after join, since the thread reads the seam while it starts.
  test_seams::set_hid_api(nullptr);
  EXPECT_EQ(logged_fields(sink, "native extension stopped after runtime error", "err"),
            Lines{"Failed to initialise HID API: no hidraw"});
  EXPECT_EQ(logged_fields(sink, "dangerous plugin permission enabled", "permission"), Lines{"hardware:hid"});
  EXPECT_TRUE(root.out("ext.hid").empty());
}

TEST_F(NativeExtensionLifecycle, AWorkingHidLayerGivesTheTableAndTheExtensionRuns) {
  auto plugin = root.add("ext.hid_ok", {}, options([](ExtensionFixtureOptions& o) { o.permissions = {"hardware:hid", "process"}; }));
  test_seams::set_hid_api(std::make_shared<::test_support::FakeHidApi>());
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.hid_ok", "start"));
  thread.stop();
  test_seams::set_hid_api(nullptr);
  // The dangerous permissions are logged as "process" then "hardware:hid", not in the order the
  // options list them.
  EXPECT_EQ(logged_fields(sink, "dangerous plugin permission enabled", "permission"), (Lines{"process", "hardware:hid"}));
  EXPECT_EQ(callbacks("ext.hid_ok"), (Lines{"create", "start", "stop", "destroy"}));
}

// The runtime_error text "host fault" is what the panic record carries as panic_message.
void throwing_hook() { throw std::runtime_error("host fault"); }

// The loop hook throws after start has run. create, start and destroy are seen but stop is not,
// and the LED 4 locked in start is released anyway.
TEST_F(NativeExtensionLifecycle, AHostSidePanicIsCaughtAndTheInstanceStillDestroyed) {
  auto plugin = root.add("ext.panic", {"start lock p1 o1 4"});
  test_seams::set_loop_hook(&throwing_hook);
  ExtensionThread thread(plugin, services);
  thread.join();
  test_seams::set_loop_hook(nullptr);
  EXPECT_EQ(logged_fields(sink, "native extension thread panicked", "panic_message"), Lines{"host fault"});
  EXPECT_EQ(logged_fields(sink, "native extension thread panicked", "extension_id"), Lines{"ext.panic"});
  EXPECT_EQ(callbacks("ext.panic"), (Lines{"create", "start", "destroy"}));
  EXPECT_TRUE(services.locks()->snapshot(std::nullopt, std::nullopt).empty());
}

// Of "network" and "process", only "process" is logged as dangerous, once, with the extension id.
TEST_F(NativeExtensionLifecycle, HandleTablesFollowThePermissionsAndDangerousOnesAreLogged) {
  auto plugin = root.add("ext.perms", {}, options([](ExtensionFixtureOptions& o) { o.permissions = {"network", "process"}; }));
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.perms", "start"));
  thread.stop();
  EXPECT_EQ(logged_fields(sink, "dangerous plugin permission enabled", "permission"), Lines{"process"});
  EXPECT_EQ(logged_fields(sink, "dangerous plugin permission enabled", "extension_id"), Lines{"ext.perms"});
}

TEST_F(NativeExtensionLifecycle, LogAndPluginIdWorkFromCallbacksThreadsAndAfterTheCleanUp) {
  // The id call works from start, from a thread the extension starts, and from destroy. In
  // destroy, lock, set and unlock all return -1 because the clean-up has already begun. The log
  // action at level 3 appears as a "native plugin log" record.
  auto plugin = root.add("ext.ids", {"start id", "start thread id", "start log 3 careful", "destroy id",
                                     "destroy lock p1 o1 0", "destroy set p1 o1 0:1:2:3", "destroy unlock p1 o1 0"});
  ExtensionThread thread(plugin, services);
  ASSERT_TRUE(wrote(root, "ext.ids", "start"));
  thread.stop();
  EXPECT_EQ(root.out("ext.ids"), (Lines{HOST_TABLE, "start", "id status=0 ext.ids", "thread begin",
                                        "id status=0 ext.ids", "thread end", "stop", "destroy", "id status=0 ext.ids",
                                        "lock status=-1 locked=999 refused=999", "set status=-1",
                                        "unlock status=-1"}));
  EXPECT_EQ(logged_fields(sink, "native plugin log", "msg"), Lines{"careful"});
  EXPECT_TRUE(services.locks()->snapshot(std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace plugin::extension::native
