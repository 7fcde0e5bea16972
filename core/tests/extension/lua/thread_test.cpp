/*
 * Tests the Lua extension thread entry: it evaluates the entry script, runs `on_start`, dispatches
 * queued events and frames to the table's callbacks, runs `on_stop`, and removes the extension's
 * devices and LED locks. The fixture writes the script into a temporary profile behind a `trace`
 * prelude, builds a context by hand, queues the events and a Stop, and runs the entry on the test
 * thread until it returns. Each case then reads what happened from the recording broadcaster, the
 * log sink, telemetry and the device table. The frame tests run the entry on its own thread,
 * because a frame can be handed over only while that thread waits. The last test goes through the
 * real `ExtensionManager` instead.
 */
#include "extension/lua/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "extension/runtimes/runtimes.h"
#include "kit/eventually.h"
#include "kit/fake_controller.h"
#include "kit/fake_hid.h"
#include "kit/log_fields.h"
#include "kit/lua_extension.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "telemetry/telemetry.h"

namespace lua_extension {
namespace {

using plugin::extension::ExtensionEvent;
using plugin::extension::FrameDelivery;
using ::test_support::logged_fields;

// Every script starts with a `trace` that sends its arguments to the page, so that the test reads
// the callbacks that ran, in order, from the recording broadcaster.
constexpr std::string_view PRELUDE = R"(
local M = {}
local function trace(...) ext.page_emit({...}) end
)";

// The payload is wrapped in a shared pointer to const JSON.
ExtensionEvent host(std::string name, nlohmann::json payload) {
  return ExtensionEvent{ExtensionEvent::HostEvent{std::move(name), std::make_shared<const nlohmann::json>(std::move(payload))}};
}
ExtensionEvent page(nlohmann::json payload) { return ExtensionEvent{ExtensionEvent::PageMessage{std::move(payload)}}; }
ExtensionEvent scan() { return ExtensionEvent{ExtensionEvent::ScanDevices{}}; }

class LuaExtensionThread : public ::testing::Test {
 protected:
  // Releases the devices the profile still holds, including any added in the last loop case.
  ~LuaExtensionThread() override { profile.release_devices(); }

  // Writes the extension and builds its context; the events are queued before the thread runs.
  ::test_support::HandBuiltExtension& prepare(const std::string& body, std::vector<std::string> permissions = {}) {
    // The prelude comes first, so every script can call `trace` and `M` already exists.
    auto plugin = ::test_support::write_lua_extension(profile.profile(), id, std::string(PRELUDE) + body,
                                                      std::move(permissions));
    // Replaces any earlier extension, so loop cases each get a fresh context.
    extension.emplace(::test_support::hand_built_extension(std::move(plugin), profile.manager(), broadcaster));
    return *extension;
  }

  // Queues the events and Stop, then runs the thread entry here until it ends.
  void run_with(const std::vector<ExtensionEvent>& events, bool stop = true) {
    // Every event must be accepted; the Stop is queued after them, so all the events are
    // dispatched before `on_stop`.
    for (const auto& event : events) ASSERT_TRUE(extension->events.try_send(event).has_value());
    if (stop) extension->request_stop();
    // The context is moved out, so each prepared extension can run only once.
    run_lua_extension_thread(std::move(extension->context));
  }

  // What the script traced, each as JSON text.
  std::vector<std::string> traced() const {
    std::vector<std::string> out;
    for (const auto& event : broadcaster->events()) {
      // Only the page messages of this extension, which is where `trace` sends its arguments.
      if (event.name == "ext-page-message:" + id) out.push_back(event.data.dump());
    }
    return out;
  }
  std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& event : broadcaster->events()) n += event.name == name ? 1 : 0;
    return n;
  }

  // A device under the extension's id, and a lock the extension holds, as its own calls would make.
  void add_extension_device(const std::string& port, const std::string& plugin_id = "") {
    // With no plug-in id given, the device belongs to this extension, and cleanup must remove it;
    // a device with another id must survive.
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = port;
    controller->path = port;
    controller->plugin = plugin_id.empty() ? id : plugin_id;
    controller->output_defs = {interface::test_support::fake_output("strip", 4)};
    profile.add_device(std::move(controller));
  }
  void take_lock() {
    const std::vector<std::size_t> leds{0, 1};
    (void)profile.manager()->led_locks->lock_leds(id, "locked:port", "strip", leds, interface::Color{1, 2, 3});
  }
  std::size_t device_count() {
    return profile.manager()->devices->with_lock([](manager::DeviceTable& t) { return t.size(); }).value();
  }
  // With no filters, the snapshot lists every lock.
  std::size_t lock_count() { return profile.manager()->led_locks->snapshot(std::nullopt, std::nullopt).size(); }

  std::string id = "com.example.life";
  ::test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  std::optional<::test_support::HandBuiltExtension> extension;
};

TEST_F(LuaExtensionThread, LifeOverEntryScripts) {
  struct Case {
    std::string label;
    std::string body;
    std::vector<std::string> traced;
    std::string failure;  // the "failed to evaluate extension entry script" error, empty when none
    std::size_t devices;  // extension devices present when it ends
  };
  const std::vector<Case> cases = {
      {"a table", R"(
        function M.on_start() trace('on_start') end
        function M.on_stop() trace('on_stop') end
        return M)", {R"(["on_start"])", R"(["on_stop"])"}, "", 1},
      {"a table, two devices", R"(
        function M.on_stop() trace('on_stop') end
        return M)", {R"(["on_stop"])"}, "", 2},
      {"no devices", R"(
        function M.on_stop() trace('on_stop') end
        return M)", {R"(["on_stop"])"}, "", 0},
      {"nothing", R"(
        function M.on_start() trace('on_start') end
        trace('ran')
        return)", {R"(["ran"])"}, "error converting Lua nil to table", 1},
      {"a number", "return 42", {}, "error converting Lua integer to table", 1},
      {"an error", "error('boom', 0)", {}, "boom", 1},
      {"a global callback", R"(
        function on_start() trace('global') end
        return M)", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh broadcaster before `prepare`, so that the extension sends to it and `traced` and
    // `count_events` see only this case.
    broadcaster = std::make_shared<event::test_support::RecordingBroadcaster>();
    prepare(c.body);
    for (std::size_t i = 0; i < c.devices; ++i) add_extension_device("ext:port" + std::to_string(i));
    add_extension_device("other:port", "com.example.other");  // another plug-in's: stays
    take_lock();
    telemetry::TrackCapture tracked;
    logging::CaptureSink sink;
    // With no events, only the Stop is queued.
    run_with({});

    EXPECT_EQ(traced(), c.traced);
    const auto failures = logged_fields(sink, "failed to evaluate extension entry script", "err");
    // After a failed entry script, the "extension stopped" line is not logged. In the "nothing"
    // case, the top-level trace ran but `on_start` did not. A global `on_start` is ignored because
    // callbacks are taken from the returned table.
    if (c.failure.empty()) {
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(logged_fields(sink, "extension stopped", "extension_id"), std::vector<std::string>{id});
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
      EXPECT_TRUE(logged_fields(sink, "extension stopped", "extension_id").empty());
    }
    // The clean-up ran on every path: only the other plug-in's device is left, and no lock.
    EXPECT_EQ(device_count(), 1u);
    EXPECT_EQ(lock_count(), 0u);
    std::size_t disconnected = 0;
    for (const auto& [name, props] : tracked.events()) disconnected += name == "device_disconnected" ? 1 : 0;
    EXPECT_EQ(disconnected, c.devices);
    EXPECT_EQ(count_events("devices-changed"), c.devices > 0 ? 1u : 0u);
    // Every record of the thread is inside its span.
    for (const auto& record : sink.records()) {
      if (record.message != "extension stopped") continue;
      ASSERT_FALSE(record.spans.empty());
      EXPECT_EQ(record.spans.back().name, "extension.runtime");
    }
    // Releases the devices before the next case adds its own.
    profile.release_devices();
  }
}

TEST_F(LuaExtensionThread, TheNativePermissionOpensEveryLibraryAndIsLoggedAsDangerous) {
  const std::string body = R"(
    function M.on_start() trace(type(debug), type(io), type(os)) end
    return M)";
  struct Case {
    std::vector<std::string> permissions;
    std::string traced;
    std::vector<std::string> dangerous;
  };
  // Without "native", `debug` is absent while `io` and `os` are present. The permission name is
  // matched case-sensitively, so "Native" neither opens `debug` nor is logged.
  const std::vector<Case> cases = {
      {{}, R"(["nil","table","table"])", {}},
      {{"native"}, R"(["table","table","table"])", {"native"}},
      {{"Native"}, R"(["nil","table","table"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.permissions));
    broadcaster = std::make_shared<event::test_support::RecordingBroadcaster>();
    prepare(body, c.permissions);
    logging::CaptureSink sink;
    run_with({});
    EXPECT_EQ(traced(), std::vector<std::string>{c.traced});
    EXPECT_EQ(logged_fields(sink, "dangerous plugin permission enabled", "permission"), c.dangerous);
  }
}

// A failing callback is logged and the thread goes on. A callback field that becomes a
// non-function, like `on_scan_devices` after the first scan, is skipped without a log. Callbacks
// are looked up on each event, so a handler that replaces itself takes effect with the next
// message.
TEST_F(LuaExtensionThread, FailingCallbacksAreLoggedAndTheExtensionGoesOn) {
  prepare(R"(
    function M.on_start() error('start failed', 0) end
    function M.on_scan_devices() trace('scan') M.on_scan_devices = 'not a function' end
    function M.on_page_message(p)
      if p == 'replace' then
        M.on_page_message = function(q) trace('replaced', q) end
        error('first handler ends here', 0)
      end
      trace('page', p)
    end
    function M.on_stop() trace('on_stop') end
    return M)");
  logging::CaptureSink sink;
  run_with({scan(), scan(), page("hello"), page("replace"), page(7)});
  EXPECT_EQ(traced(), (std::vector<std::string>{R"(["scan"])", R"(["page","hello"])", R"(["replaced",7])",
                                                R"(["on_stop"])"}));
  EXPECT_EQ(logged_fields(sink, "lua callback failed", "callback"),
            (std::vector<std::string>{"on_start", "on_page_message"}));
  EXPECT_EQ(logged_fields(sink, "lua callback failed", "err"),
            (std::vector<std::string>{"start failed", "first handler ends here"}));
}

TEST_F(LuaExtensionThread, HostEventsFollowTheForwardingTable) {
  const std::string body = R"(
    function M.on_devices_changed(p) trace('devices', p) end
    function M.on_led_locks_changed(p) trace('locks', p) end
    function M.on_system_media_changed(p) trace('media', p) end
    function M.on_system_media_playback_changed(p) trace('playback', p) end
    function M.on_system_media_timeline_changed(p) trace('timeline', p) end
    function M.on_system_state_changed(topic, p) trace('state', topic, p) end
    function M.on_scan_devices() trace('scan') end
    function M.on_page_message(p) trace('page', p) end
    return M)";
  // "notification" and "on_devices_changed" match no forwarded host event and reach no callback.
  const std::vector<ExtensionEvent> events = {
      host("devices-changed", nlohmann::json::array({{{"id", "d1"}}})),
      host("led-locks-changed", {{"n", 1}}),
      host("system.process.changed", {{"supported", false}}),
      host("system.focus.changed", {{"current", nullptr}, {"supported", true}}),
      host("system.media.changed", {{"title", "t"}}),
      host("system.media.playback_changed", "playing"),
      host("system.media.timeline_changed", 5),
      host("notification", {{"type", "oneshot"}}),
      host("on_devices_changed", 1),
      scan(),
      page({{"k", {1, 2}}}),
      page(nullptr),
  };
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> traced;
  };
  // Devices and lock changes are forwarded with no permission needed; scans and page messages
  // follow in queue order. A null page message reaches the script as nil, so only "page" is
  // traced.
  const std::vector<std::string> always_head = {R"(["devices",[{"id":"d1"}]])", R"(["locks",{"n":1}])"};
  const std::vector<std::string> always_tail = {R"(["scan"])", R"(["page",{"k":[1,2]}])", R"(["page"])"};
  const auto join = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = always_head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), always_tail.begin(), always_tail.end());
    return all;
  };
  // Process and focus events each need their own permission and arrive through
  // `on_system_state_changed` with an underscored topic; the focus payload's null `current` field
  // does not appear in the traced table. The three media events need "media:session". Permissions
  // are case-sensitive, as the last case shows.
  const std::vector<Case> cases = {
      {{}, join({})},
      {{"system:process"}, join({R"(["state","process",{"supported":false}])"})},
      {{"system:window-focus"}, join({R"(["state","window_focus",{"supported":true}])"})},
      {{"media:session"}, join({R"(["media",{"title":"t"}])", R"(["playback","playing"])", R"(["timeline",5])"})},
      {{"media:session", "system:process", "system:window-focus"},
       join({R"(["state","process",{"supported":false}])", R"(["state","window_focus",{"supported":true}])",
             R"(["media",{"title":"t"}])", R"(["playback","playing"])", R"(["timeline",5])"})},
      {{"Media:session", "system:Process"}, join({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.permissions));
    broadcaster = std::make_shared<event::test_support::RecordingBroadcaster>();
    prepare(body, c.permissions);
    logging::CaptureSink sink;
    run_with(events);
    EXPECT_EQ(traced(), c.traced);
    EXPECT_TRUE(logged_fields(sink, "lua callback failed", "err").empty());
  }
}

TEST_F(LuaExtensionThread, AClosedQueueEndsTheExtensionLikeAStop) {
  prepare(R"(
    function M.on_page_message(p) trace('page', p) end
    function M.on_stop() trace('on_stop') end
    return M)");
  add_extension_device("ext:closing");
  ASSERT_TRUE(extension->events.try_send(page(1)).has_value());
  // Dropping the last sender closes the queue with no Stop in it: the message already queued is
  // still delivered, then `on_stop` runs and the disconnect is logged.
  extension->events = {};  // the last sender of the queue goes
  logging::CaptureSink sink;
  run_lua_extension_thread(std::move(extension->context));
  EXPECT_EQ(traced(), (std::vector<std::string>{R"(["page",1])", R"(["on_stop"])"}));
  EXPECT_EQ(logged_fields(sink, "extension event channel disconnected", "extension_id"), std::vector<std::string>{id});
  // The ordinary cleanup runs: the device is removed and one devices-changed event is sent.
  EXPECT_EQ(device_count(), 0u);
  EXPECT_EQ(count_events("devices-changed"), 1u);
}

TEST_F(LuaExtensionThread, AHostApiThatCannotBeBuiltEndsBeforeAnyCallback) {
  prepare(R"(
    function M.on_start() trace('on_start') end
    function M.on_stop() trace('on_stop') end
    return M)", {"hardware:hid"});
  add_extension_device("ext:kept");
  // The "hardware:hid" permission needs the HID layer; enumeration fails, so building the host API
  // fails.
  auto hid = std::make_shared<::test_support::FakeHidApi>();
  hid->fail_enumeration("no HID layer");
  extension->request_stop();
  logging::CaptureSink sink;
  run_lua_extension(std::move(extension->context), InjectOptions{hid});
  EXPECT_TRUE(traced().empty());
  EXPECT_EQ(logged_fields(sink, "failed to inject extension host API", "err"),
            std::vector<std::string>{"Failed to initialise HID API: no HID layer"});
  // No callback runs and no cleanup happens, so the device stays and "extension stopped" is never
  // logged.
  EXPECT_TRUE(logged_fields(sink, "extension stopped", "extension_id").empty());
  // Nothing had been set up to undo.
  EXPECT_EQ(device_count(), 1u);
}

TEST_F(LuaExtensionThread, FramesReachOnDeviceFrameAsTables) {
  prepare(R"(
    local count = 0
    function M.on_device_frame(key, frames)
      count = count + 1
      if count == 2 then error('frame two failed', 0) end
      trace(key, frames)
      if count == 3 then M.on_device_frame = nil end
    end
    function M.on_page_message(p) trace('page', p) end
    return M)");
  // Copies of the queue ends are taken before the context moves into the thread.
  auto frames = extension->frames;
  auto events = extension->events;
  logging::CaptureSink sink;
  std::thread thread([context = std::move(extension->context)]() mutable { run_lua_extension_thread(std::move(context)); });
  // Handed over only while the thread waits: offered until taken.
  const auto hand_over = [&](FrameDelivery delivery) {
    // Retries `try_send` until the waiting thread takes the frame.
    return ::test_support::eventually([&] { return frames.try_send(delivery).has_value(); });
  };
  using interface::Color;
  // Colours reach Lua flattened as r, g, b numbers per output: {1,2,3,4,5,6} for output "a".
  const FrameDelivery two_outputs{"ext:dev", {{"a", {Color{1, 2, 3}, Color{4, 5, 6}}}, {"b", {Color{7, 8, 9}}}}};
  EXPECT_TRUE(hand_over(two_outputs));
  // The second call fails inside the callback; the error is logged and the frame is not traced.
  EXPECT_TRUE(hand_over(FrameDelivery{"ext:dev", {{"a", {Color{0, 0, 0}}}}}));
  // With a duplicated output name the last list wins, and an output with no colours becomes an
  // empty table.
  EXPECT_TRUE(hand_over(FrameDelivery{"ext:dup", {{"a", {Color{1, 1, 1}}}, {"a", {Color{2, 2, 2}}}, {"", {}}}}));
  // The third call cleared `on_device_frame`, so this frame is taken but reaches no callback.
  EXPECT_TRUE(hand_over(FrameDelivery{"ext:dropped", {{"a", {Color{9, 9, 9}}}}}));
  ASSERT_TRUE(events.try_send(page("done")).has_value());
  ASSERT_TRUE(events.try_send(ExtensionEvent{ExtensionEvent::Stop{}}).has_value());
  thread.join();
  EXPECT_EQ(traced(), (std::vector<std::string>{R"(["ext:dev",{"a":[1,2,3,4,5,6],"b":[7,8,9]}])",
                                                R"(["ext:dup",{"":{},"a":[2,2,2]}])", R"(["page","done"])"}));
  EXPECT_EQ(logged_fields(sink, "on_device_frame callback failed", "err"), std::vector<std::string>{"frame two failed"});
}

TEST_F(LuaExtensionThread, PageFloodAndFramesBothReachTheScriptAndTheFrameSenderNeverWaits) {
  // 3000 page messages, each looping 2000 times, keep the thread busy while frames are offered.
  constexpr int MESSAGES = 3000;
  prepare(R"(
    local pages, frames = 0, 0
    function M.on_page_message(n)
      pages = pages + 1
      if n ~= pages then trace('out of order', n, pages) end
      local x = 0
      for i = 1, 2000 do x = x + i end
    end
    function M.on_device_frame(key, t) frames = frames + 1 end
    function M.on_scan_devices() trace(pages, frames) end
    return M)");
  auto frames = extension->frames;
  auto events = extension->events;
  std::thread thread([context = std::move(extension->context)]() mutable { run_lua_extension_thread(std::move(context)); });
  // Blocking sends, so every message is queued whatever the thread is doing.
  std::thread flood([&] {
    for (int i = 1; i <= MESSAGES; ++i) ASSERT_TRUE(events.send(page(i)).has_value());
  });
  // Frames offered at 60 Hz for as long as the flood lasts and a little after; each offer returns
  // at once, taken or dropped.
  std::atomic<bool> flood_done{false};
  int offered = 0, taken = 0;
  std::thread renderer([&] {
    using interface::Color;
    const FrameDelivery frame{"ext:dev", {{"a", {Color{1, 2, 3}}}}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs until the flood ends and at least three frames have been taken, or until 20 seconds
    // pass.
    while (std::chrono::steady_clock::now() < deadline && (!flood_done.load() || taken < 3)) {
      ++offered;
      // `try_send` returns at once whether the frame was taken or dropped.
      if (frames.try_send(frame)) ++taken;
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
  });
  flood.join();
  flood_done = true;
  renderer.join();
  // Sent after the renderer has joined, so the counts traced by `on_scan_devices` are final.
  ASSERT_TRUE(events.send(scan()).has_value());
  ASSERT_TRUE(events.send(ExtensionEvent{ExtensionEvent::Stop{}}).has_value());
  thread.join();
  EXPECT_GE(taken, 3);
  EXPECT_GT(offered, 0);
  // One trace only: every message arrived in order and was counted, and every frame taken reached
  // `on_device_frame`.
  EXPECT_EQ(traced(), (std::vector<std::string>{"[" + std::to_string(MESSAGES) + "," + std::to_string(taken) + "]"}));
}

// Through the real manager and the registered runtime: a script asleep for an hour stops at once.
TEST_F(LuaExtensionThread, AStopReachesAnExtensionSleepingForAnHour) {
  // Registers the runtimes that `start_extension` uses to launch the extension thread.
  plugin::register_plugin_runtimes();
  ::test_support::CleanPluginState clean;
  auto plugin = ::test_support::write_lua_extension(profile.profile(), id, std::string(PRELUDE) + R"(
    function M.on_start() trace('asleep') ext.sleep(3600000) trace('awake') end
    function M.on_stop() trace('on_stop') end
    return M)");
  plugin::registry::replace_extension_plugins({plugin});
  auto manager = plugin::extension::ExtensionManager::create(
      profile.manager(), broadcaster, profile.manager()->led_locks, std::make_shared<shortcut::ShortcutController>(),
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock"), false);
  // A ten-minute stop wait, so the stop is checked without any timeout; the "did not stop in time"
  // line must stay absent.
  manager->set_stop_wait(std::chrono::minutes(10));
  logging::CaptureSink sink;
  ASSERT_TRUE(manager->start_extension(id).has_value());
  // One trace means `on_start` has begun its hour-long sleep.
  ASSERT_TRUE(::test_support::eventually([&] { return traced().size() == 1; }));
  manager->stop_extension(id);
  // The sleep returned early, so "awake" is traced before `on_stop` runs.
  EXPECT_EQ(traced(), (std::vector<std::string>{R"(["asleep"])", R"(["awake"])", R"(["on_stop"])"}));
  EXPECT_EQ(logged_fields(sink, "extension stopped", "extension_id"), std::vector<std::string>{id});
  EXPECT_TRUE(logged_fields(sink, "extension did not stop in time", "extension_id").empty());
}

}  // namespace
}  // namespace lua_extension
